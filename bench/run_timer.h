// Time spent inside the runtime's Run, measured from outside the engine.
//
// A driver linked with run_timer.cpp defines OrtGetApiBase itself: the engine,
// which reaches the runtime only through that name, is handed a copy of the
// real runtime's function table in which Run is wrapped by a clock. Nothing
// in the engine changes; everything outside Run is the engine's own time.
#ifndef VESPER_BENCH_RUN_TIMER_H
#define VESPER_BENCH_RUN_TIMER_H

#include <cstdint>

namespace vesper_bench {

struct RunTimes {
    uint64_t calls = 0;        // Run calls since the last reset
    uint64_t nanoseconds = 0;  // wall time inside them
};

// Calls and time inside Run since the last reset (or since the start).
RunTimes run_timer_read();
void run_timer_reset();

}  // namespace vesper_bench

#endif
