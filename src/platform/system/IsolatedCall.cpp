#include "system/IsolatedCall.h"

#include "core/Exception.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstring>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

namespace {

// The first byte of the child's answer says what the rest is.
enum : char { kDone = 'D', kRefused = 'R', kOutOfMemory = 'M' };

// The work's answer: one kind byte, then its output or its message.
std::string Answer(const std::function<std::string()>& work)
{
    std::string answer;
    try {
        std::string output = work();
        answer.reserve(output.size() + 1);
        answer += kDone;
        answer += output;
    } catch (const std::bad_alloc&) {
        answer = std::string(1, kOutOfMemory) + "Not enough memory";
    } catch (const EOutOfResources& e) {
        answer = std::string(1, kOutOfMemory) + e.Message();
    } catch (const std::exception& e) {
        answer = std::string(1, kRefused) + e.what();
    } catch (...) {
        answer = std::string(1, kRefused);
    }
    return answer;
}

// The answer Answer made, for the caller.
TIsolatedResult ReadAnswer(const std::string& answer)
{
    TIsolatedResult result;
    result.Status = TIsolatedResult::TStatus::Crashed;
    if (answer.empty()) {
        result.Message = "no answer";
        return result;
    }
    const char kind = answer.front();
    std::string rest = answer.substr(1);
    switch (kind) {
    case kDone:
        result.Status = TIsolatedResult::TStatus::Done;
        result.Output = std::move(rest);
        break;
    case kRefused:
        result.Status = TIsolatedResult::TStatus::Refused;
        result.Message = std::move(rest);
        break;
    case kOutOfMemory:
        result.Status = TIsolatedResult::TStatus::OutOfMemory;
        result.Message = std::move(rest);
        break;
    default: result.Message = "an answer of unknown kind"; break;
    }
    return result;
}

#ifndef IMGVIEW_FUZZ_BUILD
bool WriteAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t written = write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

[[noreturn]] void RunChild(int fd, const std::function<std::string()>& work)
{
    // A crash here is expected now and then; it should leave no core file.
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    // And it ends the child, quietly: no crash handler of the parent's
    // (a sanitizer's, a desktop's crash reporter) speaks for it.
    for (const int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGPIPE})
        std::signal(signal, SIG_DFL);
    const std::string answer = Answer(work);
    // _exit: the parent's atexit handlers and static destructors are the
    // parent's business, not the child's.
    _exit(WriteAll(fd, answer.data(), answer.size()) ? 0 : 1);
}

void Reap(pid_t pid, int& status)
{
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}
#endif

// The wait hook, and the thread that set it: the only thread it runs on.
// It processes that thread's events; on any other thread (the read-ahead's)
// there is no hook.
struct THookSlot {
    std::mutex Mutex;
    std::function<void()> Hook;
    std::thread::id Owner;
};

THookSlot& HookSlot()
{
    static THookSlot slot;
    return slot;
}

// A copy: the hook may replace itself. Empty off the thread that set it.
std::function<void()> WaitHook()
{
    THookSlot& slot = HookSlot();
    const std::lock_guard lock(slot.Mutex);
    if (slot.Owner != std::this_thread::get_id())
        return {};
    return slot.Hook;
}

std::atomic<int64_t> gStepsAfterAbandon{0};

} // namespace

TIsolatedResult RunIsolated(const std::function<std::string()>& work, std::chrono::milliseconds timeout,
                            size_t maxOutput)
{
#ifdef IMGVIEW_FUZZ_BUILD
    // The fuzz build runs the work in this process: the fuzzer is there to
    // reach the library's parser, and a fork per input took most of its
    // time. Its own time limit stands for the timeout.
    (void)timeout;
    std::string inProcess = Answer(work);
    if (inProcess.size() - 1 > maxOutput) {
        TIsolatedResult result;
        result.Status = TIsolatedResult::TStatus::Crashed;
        result.Message = "answer of more than " + std::to_string(maxOutput) + " bytes";
        return result;
    }
    return ReadAnswer(std::move(inProcess));
#else
    TIsolatedResult result;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        result.Message = std::string("no pipe: ") + std::strerror(errno);
        return result;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        result.Message = std::string("no child process: ") + std::strerror(errno);
        close(fds[0]);
        close(fds[1]);
        return result;
    }
    if (pid == 0) {
        close(fds[0]);
        RunChild(fds[1], work);
    }
    close(fds[1]);

    // The answer: one kind byte and the output.
    const size_t limit = maxOutput < SIZE_MAX ? maxOutput + 1 : maxOutput;
    std::string answer;
    bool timedOut = false;
    bool tooLong = false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[1 << 16];
    for (;;) {
        bool hooked = false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        if (const std::function<void()> hook = WaitHook()) {
            hooked = true;
            try {
                hook();
            } catch (...) {
                close(fds[0]);
                kill(pid, SIGKILL);
                int status = 0;
                Reap(pid, status);
                throw;
            }
        }
        pollfd waiting{fds[0], POLLIN, 0};
        const long long tick = hooked ? kIsolatedWaitTickMs : 60'000;
        const int ready = poll(&waiting, 1, static_cast<int>(std::min<long long>(left.count(), tick)));
        if (ready < 0 && errno != EINTR)
            break;
        if (ready <= 0)
            continue;
        const ssize_t got = read(fds[0], buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            break;
        }
        if (got == 0)
            break;
        if (static_cast<size_t>(got) > limit - answer.size()) {
            tooLong = true;
            break;
        }
        answer.append(buffer, static_cast<size_t>(got));
    }
    close(fds[0]);
    if (timedOut || tooLong)
        kill(pid, SIGKILL);
    int status = 0;
    Reap(pid, status);

    if (timedOut) {
        result.Status = TIsolatedResult::TStatus::TimedOut;
        return result;
    }
    result.Status = TIsolatedResult::TStatus::Crashed;
    if (tooLong) {
        result.Message = "answer of more than " + std::to_string(maxOutput) + " bytes";
        return result;
    }
    if (WIFSIGNALED(status)) {
        result.Message = std::string("signal ") + std::to_string(WTERMSIG(status));
        return result;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || answer.empty()) {
        result.Message = "exit code " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        return result;
    }
    return ReadAnswer(std::move(answer));
#endif
}

void SetIsolatedWaitHook(std::function<void()> hook)
{
    THookSlot& slot = HookSlot();
    const std::lock_guard lock(slot.Mutex);
    slot.Owner = hook ? std::this_thread::get_id() : std::thread::id();
    slot.Hook = std::move(hook);
}

bool TAbandonFlag::Proceed() noexcept
{
    if (!FRaised.load(std::memory_order_acquire)) {
        FSteps.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    gStepsAfterAbandon.fetch_add(1, std::memory_order_relaxed);
    return false;
}

int64_t StepsAskedAfterAbandon() { return gStepsAfterAbandon.load(std::memory_order_relaxed); }

void CallWaitHook()
{
    if (const std::function<void()> hook = WaitHook())
        hook();
}

void RunOnOwnThread(const std::function<void()>& work, const std::function<void()>& abandon,
                    const std::function<void()>& tick)
{
#ifdef IMGVIEW_FUZZ_BUILD
    // The fuzz build runs the work on the calling thread, as RunIsolated runs
    // its work in this process: a fuzz target sets no wait hook, so nothing
    // would run beside it, and a thread started and ended for every decode
    // and every converted metafile (ASan maps and unmaps each thread's
    // memory) took about a third of an EMF's run.
    (void)abandon;
    (void)tick;
    work();
#else
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
        const std::lock_guard lock(mutex);
        done = true;
        finished.notify_one();
    });
    std::exception_ptr hookFailure;
    for (;;) {
        {
            std::unique_lock lock(mutex);
            if (finished.wait_for(lock, std::chrono::milliseconds(kIsolatedWaitTickMs), [&] { return done; }))
                break;
        }
        if (hookFailure)
            continue;
        if (const std::function<void()> hook = WaitHook()) {
            try {
                hook();
                if (tick)
                    tick();
            } catch (...) {
                hookFailure = std::current_exception();
                if (abandon)
                    abandon();
            }
        }
    }
    worker.join();
    if (hookFailure)
        std::rethrow_exception(hookFailure);
    if (failure)
        std::rethrow_exception(failure);
#endif
}
