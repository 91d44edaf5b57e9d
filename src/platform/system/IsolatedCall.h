// Runs a piece of work in a child process of its own, so that a crash or a
// hang in a library the viewer cannot fix (a converter reading a hostile
// file) costs that one file, not the viewer.
//
// The work runs in a fork of the calling process: it sees everything the
// caller sees, and what it returns, a string of bytes, comes back through a
// pipe. It should use the library it is there for and plain C++ only, not
// the GUI toolkit: another thread may hold one of the toolkit's locks at
// the moment of the fork.
//
// The fuzz build (IMGVIEW_FUZZ) runs the work in the calling process
// instead, with no timeout, so that the fuzzer reaches the library's parser
// at the speed of a call, and a crash or a hang there is a finding.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

struct TIsolatedResult {
    enum class TStatus {
        Done,       // Output is what the work returned
        Refused,    // the work threw; Message is the exception's text
        OutOfMemory, // the work threw std::bad_alloc or EOutOfResources; Message says which
        Crashed,    // the child died or exited without an answer
        TimedOut,   // the child was still working at the deadline, and was killed
        Unavailable, // no child could be started; Message says why
    };
    TStatus Status = TStatus::Unavailable;
    std::string Output;
    std::string Message;
};

// Runs work in a child and waits for it at most timeout. An answer of more
// than maxOutput bytes is taken for a crash (the child is killed).
TIsolatedResult RunIsolated(const std::function<std::string()>& work, std::chrono::milliseconds timeout,
                            size_t maxOutput);

// Called on the waiting thread about every kIsolatedWaitTickMs while
// RunIsolated waits for its child, so that a program can keep answering
// its user meanwhile. What the hook throws ends the wait: the child is
// killed and reaped, and the exception goes on to RunIsolated's caller.
// None by default; null removes it.
//
// The hook belongs to the thread that set it (the window's: it processes
// that thread's events) and runs only there. On every other thread (the
// read-ahead's) the waits here call nothing and CallWaitHook does nothing.
inline constexpr int kIsolatedWaitTickMs = 40;
void SetIsolatedWaitHook(std::function<void()> hook);
// Calls the hook, when there is one for this thread, for long work of the
// caller's own that wants to keep answering the same way (a JPEG decode).
void CallWaitHook();

// Runs pure computation on a thread of its own and waits for it, calling
// the wait hook as RunIsolated does, so the caller's thread keeps answering
// its user. A thread cannot be stopped from outside: when the hook throws,
// abandon (when given) is called to ask the work to end soon, the work is
// still waited for, and then the hook's exception goes on. What the work
// throws goes on to the caller. After each call of the hook that returns,
// tick (when given) is called on the same thread, where it may report how
// far the work is (TAbandonFlag::Steps); what it throws ends the wait as the
// hook's exception does.
void RunOnOwnThread(const std::function<void()>& work, const std::function<void()>& abandon = {},
                    const std::function<void()>& tick = {});

// A request to stop, for work run by RunOnOwnThread: its abandon raises the
// flag, and the work asks it before each step (a row, a strip, a chunk of
// input) and stops when told to.
class TAbandonFlag {
public:
    void Raise() noexcept { FRaised.store(true, std::memory_order_release); }
    // Whether the next step may go ahead: false once raised.
    bool Proceed() noexcept;
    // Whether it was raised, for work inside a step that stops early (the
    // step is still asked for, with Proceed, when it has ended).
    bool Raised() const noexcept { return FRaised.load(std::memory_order_acquire); }
    // How many steps went ahead so far; read from any thread.
    int64_t Steps() const noexcept { return FSteps.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> FRaised{false};
    std::atomic<int64_t> FSteps{0};
};

// How many steps were asked for, over the process, after their work had
// been abandoned: work that stops at once asks once. Tests read it to see
// that a reader stops promptly.
int64_t StepsAskedAfterAbandon();
