// Work run in a child process: what comes back for an answer, an
// exception, a crash, a hang and an answer too long; work on a thread of
// its own; the wait hook and the thread it belongs to.
#include "core/Exception.h"
#include "system/IsolatedCall.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <new>
#include <thread>

using namespace std::chrono_literals;
using TStatus = TIsolatedResult::TStatus;

TEST(IsolatedCall, BringsBackTheOutputWhole)
{
    // Larger than a pipe's buffer, and with every byte value.
    std::string expected(3 << 20, '\0');
    for (size_t i = 0; i < expected.size(); ++i)
        expected[i] = static_cast<char>(i * 7 + i / 251);
    const TIsolatedResult result = RunIsolated([&] { return expected; }, 10s, expected.size());
    ASSERT_EQ(result.Status, TStatus::Done) << result.Message;
    EXPECT_TRUE(result.Output == expected);

    const TIsolatedResult empty = RunIsolated([] { return std::string(); }, 10s, 0);
    EXPECT_EQ(empty.Status, TStatus::Done);
    EXPECT_TRUE(empty.Output.empty());
}

TEST(IsolatedCall, ReportsHowTheWorkFailed)
{
    struct TCase {
        const char* name;
        std::function<std::string()> work;
        TStatus status;
        std::string message;
    };
    const TCase cases[] = {
        {"refusal", [] () -> std::string { throw EInvalidGraphic("Metafile is not valid"); }, TStatus::Refused,
         "Metafile is not valid"},
        {"no memory", [] () -> std::string { throw std::bad_alloc(); }, TStatus::OutOfMemory, "Not enough memory"},
        {"too large", [] () -> std::string { throw EOutOfResources("Too large"); }, TStatus::OutOfMemory,
         "Too large"},
        {"crash", [] () -> std::string { std::raise(SIGSEGV); return "unreached"; }, TStatus::Crashed,
         "signal 11"},
        {"abort", [] () -> std::string { std::abort(); }, TStatus::Crashed, "signal 6"},
        {"answer too long", [] { return std::string(101, 'x'); }, TStatus::Crashed,
         "answer of more than 100 bytes"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        const TIsolatedResult result = RunIsolated(c.work, 10s, 100);
        EXPECT_EQ(result.Status, c.status);
        EXPECT_EQ(result.Message, c.message);
        EXPECT_TRUE(result.Output.empty());
    }
}

TEST(IsolatedCall, KillsWorkPastItsDeadline)
{
    const auto start = std::chrono::steady_clock::now();
    const TIsolatedResult result = RunIsolated([] {
        std::this_thread::sleep_for(60s);
        return std::string("late");
    }, 300ms, 100);
    EXPECT_EQ(result.Status, TStatus::TimedOut);
    // The child is gone: the call did not wait for it to finish.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(IsolatedCall, LeavesTheCallersStateAlone)
{
    int counter = 1;
    const TIsolatedResult result = RunIsolated([&] {
        counter = 99;
        return std::to_string(counter);
    }, 10s, 100);
    EXPECT_EQ(result.Output, "99");
    EXPECT_EQ(counter, 1);
}

// The wait runs the hook as it goes; what the hook throws ends the wait at
// once, the child killed, and goes on to the caller.
TEST(IsolatedCall, WaitHookRunsAndCanEndTheWait)
{
    int calls = 0;
    SetIsolatedWaitHook([&] {
        if (++calls == 5)
            throw EAbort("stop");
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(RunIsolated([] { std::this_thread::sleep_for(30s); return std::string(); }, 60s, 10), EAbort);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_EQ(calls, 5);

    calls = 0;
    SetIsolatedWaitHook([&] { ++calls; });
    const TIsolatedResult result =
        RunIsolated([] { std::this_thread::sleep_for(300ms); return std::string("done"); }, 60s, 10);
    SetIsolatedWaitHook({});
    EXPECT_EQ(result.Status, TStatus::Done);
    EXPECT_GE(calls, 2);
}

// Work on a thread of its own: its result and its exceptions come back,
// the hook runs meanwhile, and a hook's exception waits for the work.
TEST(IsolatedCall, WorkOnAThreadOfItsOwnKeepsTheHookRunning)
{
    int calls = 0;
    SetIsolatedWaitHook([&] { ++calls; });
    int result = 0;
    RunOnOwnThread([&] {
        std::this_thread::sleep_for(300ms);
        result = 42;
    });
    EXPECT_EQ(result, 42);
    EXPECT_GE(calls, 2);
    EXPECT_THROW(RunOnOwnThread([] { throw EInvalidGraphic("refused"); }), EInvalidGraphic);

    bool finished = false;
    SetIsolatedWaitHook([] { throw EAbort("stop"); });
    EXPECT_THROW(RunOnOwnThread([&] {
        std::this_thread::sleep_for(200ms);
        finished = true;
    }),
                 EAbort);
    SetIsolatedWaitHook({});
    EXPECT_TRUE(finished);
}

// Work that asks its flag before each step stops at the first step after
// the abandon, and the hook's exception comes out once it has.
TEST(IsolatedCall, AbandonedWorkStopsAtItsNextStep)
{
    int calls = 0;
    SetIsolatedWaitHook([&] {
        if (++calls == 3)
            throw EAbort("stop");
    });
    TAbandonFlag flag;
    std::atomic<int> steps = 0;
    bool stopped = false;
    const int64_t before = StepsAskedAfterAbandon();
    EXPECT_THROW(RunOnOwnThread(
                     [&] {
                         // Far longer than three ticks, were it not stopped.
                         for (int i = 0; i < 60'000; ++i) {
                             if (!flag.Proceed()) {
                                 stopped = true;
                                 return;
                             }
                             ++steps;
                             std::this_thread::sleep_for(1ms);
                         }
                     },
                     [&] { flag.Raise(); }),
                 EAbort);
    SetIsolatedWaitHook({});
    EXPECT_EQ(calls, 3);
    EXPECT_TRUE(stopped);
    EXPECT_GT(steps, 0);
    EXPECT_EQ(StepsAskedAfterAbandon() - before, 1);
}

// The hook is the thread's that set it (the window's): on any other thread
// the waits call nothing, and neither does CallWaitHook.
TEST(IsolatedCall, TheWaitHookRunsOnlyOnTheThreadThatSetIt)
{
    std::atomic<int> calls = 0;
    SetIsolatedWaitHook([&] { ++calls; });
    TIsolatedResult isolated;
    bool ranOnItsThread = false;
    std::thread other([&] {
        CallWaitHook();
        RunOnOwnThread([&] {
            std::this_thread::sleep_for(200ms);
            ranOnItsThread = true;
        });
        isolated = RunIsolated([] { std::this_thread::sleep_for(200ms); return std::string("done"); }, 10s, 10);
    });
    other.join();
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(ranOnItsThread);
    EXPECT_EQ(isolated.Output, "done");
    CallWaitHook();
    EXPECT_EQ(calls, 1);

    // Set on another thread, it is that thread's, not this one's.
    std::thread setter([&] { SetIsolatedWaitHook([&] { calls += 100; }); });
    setter.join();
    CallWaitHook();
    RunOnOwnThread([] { std::this_thread::sleep_for(100ms); });
    EXPECT_EQ(calls, 1);
    SetIsolatedWaitHook({});
}
