// The fractionator's step: one run of its 7-output by 5-input plant table on the model's full
// data map, the ten-minute statistics of its 14 outputs, and the whole model step.
#include <benchmark/benchmark.h>

#include "ctlkit/mimo_sim.hpp"
#include "fractionator/fractionator.hpp"
#include "models/statistics_window.hpp"

namespace {

void BM_FractionatorPlantRun(benchmark::State& state) {
    const models::TwinCopyTables& tables = fractionator::tables();
    ctlkit::DataMap data = tables.sim_ini_dict;
    ctlkit::MIMOSim plant(tables.plant_model, data, 1.0);
    data.at("MV1") += 1.0;  // a step, so every path moves
    data.at("DV2") -= 0.5;
    ctlkit::DataMap noise;
    for (const ctlkit::PlantOutput& output : tables.plant_model) {
        noise.set(output.output, 0.01);
    }
    for (const ctlkit::PlantOutput& output : tables.plant_model_OPEN) {
        noise.set(output.output, 0.01);
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(plant.run(data, noise).value_at(6));
    }
}
BENCHMARK(BM_FractionatorPlantRun);

void BM_StatisticsOfFourteenFullWindows(benchmark::State& state) {
    std::vector<models::StatisticsWindow> windows(14);
    for (int i = 0; i < 700; ++i) {
        for (std::size_t w = 0; w < windows.size(); ++w) {
            windows[w].append(31.0 + 0.001 * ((i * 7919 + static_cast<int>(w)) % 1000));
        }
    }
    double value = 31.0;
    for (auto _ : state) {
        value += 1e-6;
        for (models::StatisticsWindow& window : windows) {
            window.append(value);
            benchmark::DoNotOptimize(window.pstd());
        }
    }
}
BENCHMARK(BM_StatisticsOfFourteenFullWindows);

// Random disturbances and noise on (the program's defaults), windows full after the warm-up.
void BM_FractionatorStep(benchmark::State& state) {
    fractionator::ShellSim model;
    for (int i = 0; i < 700; ++i) {
        model.step();
    }
    for (auto _ : state) {
        model.step();
    }
}
BENCHMARK(BM_FractionatorStep);

}  // namespace
