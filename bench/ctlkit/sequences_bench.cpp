// The fractionator's start-up work: seven coloured noise sequences and two disturbance sequences
// of 100,000 samples each (draw, filter, normalise), from one seeded source, built by the
// program's own functions from its own filters.
#include <benchmark/benchmark.h>

#include <vector>

#include "fractionator/fractionator.hpp"

namespace {

constexpr std::size_t N = 100000;

void BM_NineColouredSequences(benchmark::State& state) {
    const auto filters = fractionator::noise_filters();
    const auto disturbances = fractionator::disturbance_recipes();
    for (auto _ : state) {
        models::NormalSource source(1);
        std::vector<std::vector<double>> sequences;
        for (const auto& filter : filters) {
            sequences.push_back(models::noise_sequence(source, N, filter));
        }
        for (const auto& [tag, recipe] : disturbances) {
            sequences.push_back(models::disturbance_sequence(source, N, recipe));
        }
        benchmark::DoNotOptimize(sequences.back().back());
    }
}
BENCHMARK(BM_NineColouredSequences)->Unit(benchmark::kMillisecond);

}  // namespace
