// Saving and restoring the fractionator's whole state, as the gateway task does between two steps:
// saving builds the state and writes its text, restoring parses the text, checks every part and
// loads it. Target: at most 5 ms each. The state is taken after 600 steps, with full windows.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "fractionator/fractionator.hpp"

namespace {

void fill_windows(fractionator::ShellSim& model) {
    for (int i = 0; i < 600; ++i) {
        model.step();
    }
}

void BM_FractionatorSaveState(benchmark::State& state) {
    fractionator::ShellSim model;
    fill_windows(model);
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = model.snapshot().dump();
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["state_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_FractionatorSaveState)->Unit(benchmark::kMillisecond);

void BM_FractionatorRestoreState(benchmark::State& state) {
    fractionator::ShellSim model;
    fill_windows(model);
    const std::string text = model.snapshot().dump();
    for (int i = 0; i < 100; ++i) {
        model.step();  // so that every restore changes the model back
    }
    for (auto _ : state) {
        model.restore(nlohmann::json::parse(text));
        benchmark::DoNotOptimize(model.get_data().value_at(0));
    }
}
BENCHMARK(BM_FractionatorRestoreState)->Unit(benchmark::kMillisecond);

}  // namespace
