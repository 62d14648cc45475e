// One step of the fractionator model: noise map, disturbances, two 7 × 5 plants and fourteen
// statistics over full windows, as the program runs at start (noise and disturbances on).
#include <benchmark/benchmark.h>

#include "fractionator/fractionator.hpp"

namespace {

void BM_FractionatorStep(benchmark::State& state) {
    fractionator::ShellSim model;
    for (int i = 0; i < 600; ++i) {
        model.step();  // fill the ten-minute windows
    }
    for (auto _ : state) {
        model.step();
        benchmark::DoNotOptimize(model.get_data().value_at(0));
    }
}
BENCHMARK(BM_FractionatorStep);

}  // namespace
