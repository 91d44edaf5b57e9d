// A decoder of ours beside the library it wraps, timed in CPU seconds of
// the whole process (our decoders run on threads of their own): the two run
// in turn within each iteration, so that a machine whose load changes during
// the run weighs on both alike. Counters: each
// one's milliseconds per iteration, and "ratio", ours over the library's.
#pragma once

#include <benchmark/benchmark.h>

#include <ctime>
#include <string>

inline double ProcessCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// direct() decodes with the library alone and says whether it could;
// wrapped() decodes through our graphic.
template <class Direct, class Wrapped>
void MeasureCpuRatio(benchmark::State& state, const std::string& library, const std::string& ours, Direct&& direct,
                     Wrapped&& wrapped)
{
    double directSeconds = 0;
    double wrappedSeconds = 0;
    for (auto _ : state) {
        double t0 = ProcessCpuSeconds();
        if (!direct())
            state.SkipWithError((library + " failed").c_str());
        double t1 = ProcessCpuSeconds();
        directSeconds += t1 - t0;

        t0 = ProcessCpuSeconds();
        wrapped();
        t1 = ProcessCpuSeconds();
        wrappedSeconds += t1 - t0;
    }
    const auto iterations = static_cast<double>(state.iterations());
    state.counters[library + "_ms"] = directSeconds * 1e3 / iterations;
    state.counters[ours + "_ms"] = wrappedSeconds * 1e3 / iterations;
    state.counters["ratio"] = directSeconds > 0 ? wrappedSeconds / directSeconds : 0;
}
