// Runs the crafted hostile files through imgdump, one process each, and
// reports each file's size, wall time, peak memory (maximum resident set)
// and imgdump's answer. Not a test: the figures are for reading.
//
//   bench_hostile [IMGDUMP]
#include "HostileFixtures.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Takes the cases one at a time inside a fresh temporary directory. The parent writes the input,
// forks a child whose standard output goes to a file beside it, waits for that child, then prints
// one table row from its resource usage and the first line it wrote. The directory is removed
// after the last case.
int main(int argc, char** argv)
{
    const std::string imgdump = argc > 1 ? argv[1] : IMGDUMP_PATH;
    char pattern[] = "/tmp/bench-hostile-XXXXXX";
    if (!mkdtemp(pattern)) {
        std::perror("mkdtemp");
        return 2;
    }
    const std::filesystem::path dir = pattern;
    std::printf("%-42s %10s %10s %10s  %s\n", "file", "bytes", "ms", "peak MB", "answer");
    // Emptied before each fork: the child would inherit buffered text, and its freopen would write
    // it out a second time.
    std::fflush(stdout);
    for (const hostile::Case& c : hostile::Cases()) {
        const std::string path = (dir / c.FileName).string();
        // A FIFO is only created; opening it for writing here would block until a reader came.
        if (c.Fifo) {
            mkfifo(path.c_str(), 0600);
        } else {
            std::ofstream out(path, std::ios::binary);
            out.write(reinterpret_cast<const char*>(c.Bytes.data()), static_cast<std::streamsize>(c.Bytes.size()));
        }
        const std::string answerPath = (dir / (c.FileName + ".out")).string();
        const auto start = std::chrono::steady_clock::now();
        const pid_t pid = fork();
        if (pid == 0) {
            if (!std::freopen(answerPath.c_str(), "w", stdout))
                _exit(127);
            execl(imgdump.c_str(), imgdump.c_str(), path.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        rusage usage{};
        // Gives this child's own usage, where RUSAGE_CHILDREN would keep the largest peak so far.
        wait4(pid, &status, 0, &usage);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        std::string answer;
        std::ifstream in(answerPath);
        std::getline(in, answer);
        // A 91-character answer becomes 87 plus three dots, 90 in all.
        if (answer.size() > 90)
            answer = answer.substr(0, 87) + "...";
        // Linux counts ru_maxrss in kilobytes, so 51200 prints as 50.0.
        std::printf("%-42s %10zu %10.0f %10.1f  %s\n", c.Name.c_str(), c.Bytes.size(), ms,
                    static_cast<double>(usage.ru_maxrss) / 1024.0, answer.c_str());
        std::fflush(stdout);
    }
    std::filesystem::remove_all(dir);
    return 0;
}
