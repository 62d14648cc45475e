// The fractionator's start-up work: seven coloured noise sequences and two disturbance sequences
// of 100,000 samples each (draw, filter, normalise), from one seeded source, built by the same
// functions and with the same filters as the program.
#include <benchmark/benchmark.h>

#include <vector>

#include "models/model_parts.hpp"
#include "models/numeric.hpp"

namespace {

constexpr std::size_t N = 100000;

std::vector<models::FilterCoefficients> noise_filters() {
    const std::vector<double> common{1, -0.95};
    std::vector<models::FilterCoefficients> filters;
    for (const double p : {-0.99, -0.99, -0.98, -0.98, -0.97, -0.98, -0.98}) {
        const std::vector<double> second{1, p};
        filters.push_back({.b = {1, -0.5, 0.7}, .a = models::polymul(common, second)});
    }
    return filters;
}

models::DisturbanceRecipe disturbance(double fast_weight, double scale, double offset) {
    const std::vector<double> slow{1, -0.95}, fast_p{1, -0.15}, fast_q{1, -0.19};
    return {.slow = {.b = {1, 0.7}, .a = models::polymul(slow, slow)},
            .fast = {.b = {1, 0.7}, .a = models::polymul(fast_p, fast_q)},
            .fast_weight = fast_weight,
            .subtract_mean = true,
            .scale = scale,
            .offset = offset};
}

void BM_NineColouredSequences(benchmark::State& state) {
    const auto filters = noise_filters();
    const auto dv1 = disturbance(5.5, 1.3, 30.0);
    const auto dv2 = disturbance(9.5, 0.9, 40.0);
    for (auto _ : state) {
        models::NormalSource source(1);
        std::vector<std::vector<double>> sequences;
        for (const auto& filter : filters) {
            sequences.push_back(models::noise_sequence(source, N, filter));
        }
        sequences.push_back(models::disturbance_sequence(source, N, dv1));
        sequences.push_back(models::disturbance_sequence(source, N, dv2));
        benchmark::DoNotOptimize(sequences.back().back());
    }
}
BENCHMARK(BM_NineColouredSequences)->Unit(benchmark::kMillisecond);

}  // namespace
