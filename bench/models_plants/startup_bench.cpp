// Start-up of each program up to its first step: tables (built once per process, as at program
// start), the model with all its sequences, then one step.
#include <benchmark/benchmark.h>

#include "SISO/siso.hpp"
#include "fractionator/fractionator.hpp"
#include "plant_coupled/plant_coupled.hpp"
#include "plant_integrating/plant_integrating.hpp"

namespace {

template <typename Model>
void BM_StartToFirstStep(benchmark::State& state) {
    for (auto _ : state) {
        Model model;
        model.step();
        benchmark::DoNotOptimize(model.get_data().value_at(0));
    }
}
BENCHMARK(BM_StartToFirstStep<siso::SISOSim>)
    ->Name("StartToFirstStep/SISO")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartToFirstStep<plant_integrating::SISOSim>)
    ->Name("StartToFirstStep/plant_integrating")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartToFirstStep<fractionator::ShellSim>)
    ->Name("StartToFirstStep/fractionator")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartToFirstStep<plant_coupled::Sim>)
    ->Name("StartToFirstStep/plant_coupled")
    ->Unit(benchmark::kMillisecond);

}  // namespace
