#include "bench_main.hpp"

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string_view>

extern char** environ;

namespace bench {
namespace {

constexpr std::string_view child_flag = "--startup-child";

void measure_startup(benchmark::State& state) {
    char self[] = "/proc/self/exe";
    char flag[] = "--startup-child";
    char* child_argv[] = {self, flag, nullptr};
    for (auto _ : state) {
        pid_t child = 0;
        if (posix_spawn(&child, self, nullptr, nullptr, child_argv, environ) != 0) {
            state.SkipWithError("cannot start the child process");
            return;
        }
        int status = 0;
        if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("the child process failed");
            return;
        }
    }
}

}  // namespace

int model_bench_main(int argc, char** argv, const char* startup_name,
                     const std::function<std::unique_ptr<ctlkit::Simulink>()>& make_model) {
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
