// Marks of the program's start, for finding where its time goes. Off unless
// IMGVIEW_TRACE names a file when the program starts; then each mark appends
// one line "<CLOCK_MONOTONIC in ns> <thread id> <what>" to it, so that a
// start can be laid beside the moment it was launched and the moment its
// picture reached the screen (scripts/trace-startup.sh does both).
//
// Off, a mark costs the test of one integer. On, it is one write(2) of a
// short line, whole, from any thread; after kMaxMarks lines the trace stops,
// so a program left running with it on writes nothing more.
#pragma once

#include <atomic>

class TStartupTrace {
public:
    // Reads IMGVIEW_TRACE. Called once, at the top of main, before any
    // thread starts.
    static void Open();
    static bool On() { return FFd >= 0; }
    static void Mark(const char* what)
    {
        if (FFd >= 0)
            Write(what);
    }

    static constexpr int kMaxMarks = 400;

private:
    static void Write(const char* what);

    // Set before any thread starts, read-only afterwards.
    static inline int FFd = -1;
    static inline std::atomic<int> FWritten{0};
};
