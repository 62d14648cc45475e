/*
 * Runs a model benchmark executable in one of two modes. Started with only the startup-child flag,
 * it builds a model through make_model, runs one step and exits with 0. Otherwise it registers a
 * start-up benchmark that spawns this same executable in that child mode on each iteration and
 * sums the child's user and system CPU time, then runs every registered benchmark. The executable
 * finds itself through /proc/self/exe, so the start-up measure depends on Linux's proc file
 * system.
 */
#include "bench_main.hpp"

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <string>
#include <string_view>

extern char** environ;

namespace bench {
namespace {

constexpr std::string_view child_flag = "--startup-child";

double seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec);
}

void measure_startup(benchmark::State& state) {
    char self[] = "/proc/self/exe";
    std::string flag(child_flag);
    char* child_argv[] = {self, flag.data(), nullptr};
    // The child's own processor time, which a busy machine does not inflate as it does the
    // elapsed time.
    double child_cpu_seconds = 0.0;
    for (auto _ : state) {
        pid_t child = 0;
        if (posix_spawn(&child, self, nullptr, nullptr, child_argv, environ) != 0) {
            state.SkipWithError("cannot start the child process");
            return;
        }
        int status = 0;
        rusage usage{};
        // wait4 fills usage with the resource use of this one child only; a failed wait, a signal
        // death or a non-zero exit ends the benchmark with an error.
        if (wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0) {
            state.SkipWithError("the child process failed");
            return;
        }
        child_cpu_seconds += seconds(usage.ru_utime) + seconds(usage.ru_stime);
    }
    // kAvgIterations divides the summed time by the iteration count, so three children totalling
    // 0.09 s of CPU time report 30 ms.
    state.counters["child_cpu_ms"] =
        benchmark::Counter(1e3 * child_cpu_seconds, benchmark::Counter::kAvgIterations);
}

}  // namespace

int model_bench_main(int argc, char** argv, const char* startup_name,
                     const std::function<std::unique_ptr<ctlkit::Simulink>()>& make_model) {
    // Child mode only when the flag is the sole argument; any other command line goes to the
    // benchmark library.
    if (argc == 2 && argv[1] == child_flag) {
        make_model()->step();
        return 0;
    }
    benchmark::RegisterBenchmark(startup_name, measure_startup)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace bench
