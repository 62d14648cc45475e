#include <benchmark/benchmark.h>

#include "bench_main.hpp"
#include "plant_scheduled/lpv_siso.hpp"

namespace {

// Four scheduled plants, each running both local models; the count walks through the profile.
void BM_plant_scheduled_step(benchmark::State& state) {
    plant_scheduled::LPVSISO model;
    for (auto _ : state) {
        model.step();
    }
    benchmark::DoNotOptimize(model.get_data().at("CV1_D"));
}
BENCHMARK(BM_plant_scheduled_step);

}  // namespace

int main(int argc, char** argv) {
    return bench::model_bench_main(argc, argv, "BM_plant_scheduled_startup",
                                   [] { return std::make_unique<plant_scheduled::LPVSISO>(); });
}
