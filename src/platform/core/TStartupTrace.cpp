#include "core/TStartupTrace.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

void TStartupTrace::Open()
{
    const char* path = std::getenv("IMGVIEW_TRACE");
    if (!path || !*path || FFd >= 0)
        return;
    // Not inherited by the converters' child processes.
    FFd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0644);
    if (FFd < 0)
        std::fprintf(stderr, "imgview: cannot write the trace to %s: %s\n", path, std::strerror(errno));
}

void TStartupTrace::Write(const char* what)
{
    if (FWritten.fetch_add(1, std::memory_order_relaxed) >= kMaxMarks)
        return;
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    char line[160];
    const int n = std::snprintf(line, sizeof line, "%lld %ld %s\n",
                                static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec,
                                static_cast<long>(::syscall(SYS_gettid)), what);
    if (n <= 0)
        return;
    // A line cut at the buffer's end still ends in a newline.
    size_t length = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
    line[length - 1] = '\n';
    // O_APPEND: each line lands whole, whichever thread writes it.
    [[maybe_unused]] const ssize_t written = ::write(FFd, line, length);
}
