// The read time-out rule on a pseudo-terminal: each benchmark times one Read
// and reports, besides the time, how far it ended past the moment the rule
// names ("late_ms", mean over iterations). Run with --benchmark_repetitions
// for a spread.

#include "serial/SerialPort.h"
#include "support/Pty.h"

#include <benchmark/benchmark.h>

#include <chrono>

namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct OpenPort {
    Pty pty;
    CSerialPort port;
    explicit OpenPort(uint32_t t) { port.Open(pty.SlavePath(), 57600, t); }
};

// Nothing comes: a one-byte read under t gives up at 2t.
void BM_ReadNothing(benchmark::State& state)
{
    const auto t = static_cast<uint32_t>(state.range(0));
    OpenPort p(t);
    double late = 0;
    uint8_t b;
    for (auto _ : state) {
        auto start = Clock::now();
        bool ok = p.port.Read(&b, 1);
        double took = MsSince(start);
        if (ok)
            state.SkipWithError("a byte came");
        state.SetIterationTime(took / 1000);
        late += took - 2.0 * t;
    }
    state.counters["late_ms"] = benchmark::Counter(late, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ReadNothing)->Arg(1)->Arg(10)->Arg(100)->UseManualTime()->Unit(benchmark::kMillisecond);

// Three bytes of four, then silence: the read ends t after the third byte.
void BM_ReadGapAfterBytes(benchmark::State& state)
{
    const auto t = static_cast<uint32_t>(state.range(0));
    OpenPort p(t);
    double late = 0;
    uint8_t buf[4];
    for (auto _ : state) {
        p.pty.Write("abc");
        auto start = Clock::now();
        bool ok = p.port.Read(buf, 4);
        double took = MsSince(start);
        if (ok)
            state.SkipWithError("four bytes came");
        state.SetIterationTime(took / 1000);
        late += took - t;
    }
    state.counters["late_ms"] = benchmark::Counter(late, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ReadGapAfterBytes)->Arg(1)->Arg(10)->Arg(100)->UseManualTime()->Unit(benchmark::kMillisecond);

// A byte already waiting: the cost of one successful one-byte read.
void BM_ReadBufferedByte(benchmark::State& state)
{
    OpenPort p(100);
    uint8_t b;
    for (auto _ : state) {
        state.PauseTiming();
        p.pty.Write("x");
        state.ResumeTiming();
        if (!p.port.Read(&b, 1))
            state.SkipWithError("no byte");
    }
}
BENCHMARK(BM_ReadBufferedByte)->Unit(benchmark::kMicrosecond);

} // namespace
