// One step of the SISO model: noise look-up, PID, three plants and three statistics over full
// windows, with noise and random disturbances on so that every value moves.
#include <benchmark/benchmark.h>

#include "SISO/siso.hpp"

namespace {

void BM_SisoStep(benchmark::State& state) {
    siso::SISOSim model;
    model.get_data().set("SET_CV1_STD", 1.0);
    model.get_data().set("SET_DV1_RANDOM", 1.0);
    for (int i = 0; i < 600; ++i) {
        model.step();  // fill the ten-minute windows
    }
    for (auto _ : state) {
        model.step();
        benchmark::DoNotOptimize(model.get_data().value_at(0));
    }
}
BENCHMARK(BM_SisoStep);

}  // namespace
