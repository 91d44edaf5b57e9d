// Crafted files loaded the way the viewer loads them (imgdump: the same
// registry, the same decode and reduction), each in a child process whose
// address space is limited: every one is refused with its message or shown
// within the limit, never killed for memory and never left waiting.
#include "HostileFixtures.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Far below what any of the files declares, and room for the toolkit and
// one picture of the size a real file of a few bytes may describe.
constexpr rlim_t kAddressSpace = rlim_t{1536} << 20;
// A child still at work after this long is taken for one that waits for
// ever (a named pipe read without a writer).
constexpr auto kPatience = std::chrono::seconds(60);

struct Outcome {
    std::string Output;
    int Status = -1;
    bool TimedOut = false;
};

Outcome RunImgdump(const std::string& file)
{
    Outcome outcome;
    int fds[2];
    if (pipe(fds) != 0)
        return outcome;
    const pid_t pid = fork();
    if (pid == 0) {
#ifndef IMGVIEW_SANITIZED
        // A sanitizer maps terabytes of address space for its own records:
        // under one the limit is left off, and every file is still loaded
        // and checked, with the sanitizer watching.
        const rlimit limit{kAddressSpace, kAddressSpace};
        setrlimit(RLIMIT_AS, &limit);
#endif
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        execl(IMGDUMP_PATH, IMGDUMP_PATH, file.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            outcome.TimedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        pollfd waiting{fds[0], POLLIN, 0};
        if (poll(&waiting, 1, static_cast<int>(left.count())) <= 0)
            continue;
        const ssize_t got = read(fds[0], buffer, sizeof buffer);
        if (got <= 0)
            break;
        outcome.Output.append(buffer, static_cast<size_t>(got));
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    outcome.Status = status;
    return outcome;
}

} // namespace

TEST(HostileFiles, EachIsRefusedWithItsMessageOrShownWithinTheLimit)
{
    testsupport::TempDir dir;
    for (const hostile::Case& c : hostile::Cases()) {
        SCOPED_TRACE(c.Name);
        const std::string path = (dir.Path() / c.FileName).string();
        if (c.Fifo)
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        else
            dir.Write(c.FileName, c.Bytes);
        const Outcome outcome = RunImgdump(path);
        EXPECT_FALSE(outcome.TimedOut);
        ASSERT_TRUE(WIFEXITED(outcome.Status)) << "killed by signal " << WTERMSIG(outcome.Status);
        const bool refused = c.Expect.rfind("error=", 0) == 0;
        EXPECT_EQ(WEXITSTATUS(outcome.Status), refused ? 1 : 0) << outcome.Output;
        EXPECT_EQ(outcome.Output.rfind(c.Expect, 0), 0u) << outcome.Output;
    }
}
