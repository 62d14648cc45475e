// Start-up of each program up to its first step: tables (built once per process, as at program
// start), the model with all its sequences, then one step.
#include <benchmark/benchmark.h>

#include "models/fractionator.hpp"
#include "models/plant_coupled.hpp"
#include "models/plant_integrating.hpp"
#include "models/siso.hpp"

namespace {

template <typename Model>
void BM_StartToFirstStep(benchmark::State& state) {
    for (auto _ : state) {
        Model model;
        model.step();
        benchmark::DoNotOptimize(model.get_data().value_at(0));
    }
}
BENCHMARK(BM_StartToFirstStep<models::siso::SISOSim>)
    ->Name("StartToFirstStep/SISO")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartToFirstStep<models::integrating::SISOSim>)
    ->Name("StartToFirstStep/plant_integrating")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartToFirstStep<models::fractionator::ShellSim>)
    ->Name("StartToFirstStep/fractionator")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartToFirstStep<models::coupled::Sim>)
    ->Name("StartToFirstStep/plant_coupled")
    ->Unit(benchmark::kMillisecond);

}  // namespace
