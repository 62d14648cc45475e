#include <benchmark/benchmark.h>

#include "bench_main.hpp"
#include "plant_feedforward/dv_prd.hpp"

namespace {

// Three plants of two delayed lags each, and four table look-ups.
void BM_plant_feedforward_step(benchmark::State& state) {
    plant_feedforward::DV_Prd model;
    for (auto _ : state) {
        model.step();
    }
    benchmark::DoNotOptimize(model.get_data().at("CV1_C"));
}
BENCHMARK(BM_plant_feedforward_step);

}  // namespace

int main(int argc, char** argv) {
    return bench::model_bench_main(argc, argv, "BM_plant_feedforward_startup",
                                   [] { return std::make_unique<plant_feedforward::DV_Prd>(); });
}
