// The fractionator's start-up work: seven coloured noise sequences and two disturbance sequences
// of 100,000 samples each (draw, filter, normalise), from one seeded source.
#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "models/normal_source.hpp"
#include "models/numeric.hpp"

namespace {

constexpr std::size_t N = 100000;

std::vector<double> normalised(std::vector<double> x) {
    const double m = models::mean(x);
    for (double& v : x) {
        v -= m;
    }
    const double s = models::pstd(x);
    for (double& v : x) {
        v /= s;
    }
    return x;
}

std::vector<double> disturbance(models::NormalSource& source, double fast_weight) {
    const std::array<double, 2> b{1, 0.7};
    const std::array<double, 2> slow_pole{1, -0.95};
    const std::array<double, 2> fast_pole1{1, -0.15};
    const std::array<double, 2> fast_pole2{1, -0.19};
    const std::vector<double> slow =
        models::lfilter(b, models::polymul(slow_pole, slow_pole), source.batch(N));
    const std::vector<double> fast =
        models::lfilter(b, models::polymul(fast_pole1, fast_pole2), source.batch(N));
    std::vector<double> d(N);
    for (std::size_t i = 0; i < N; ++i) {
        d[i] = slow[i] + fast_weight * fast[i];
    }
    return normalised(std::move(d));
}

void BM_NineColouredSequences(benchmark::State& state) {
    const std::array<double, 7> poles{-0.99, -0.99, -0.98, -0.98, -0.97, -0.98, -0.98};
    const std::array<double, 3> b{1, -0.5, 0.7};
    for (auto _ : state) {
        models::NormalSource source(1);
        std::vector<std::vector<double>> sequences;
        for (double p : poles) {
            const std::array<double, 2> first{1, -0.95};
            const std::array<double, 2> second{1, p};
            sequences.push_back(
                normalised(models::lfilter(b, models::polymul(first, second), source.batch(N))));
        }
        sequences.push_back(disturbance(source, 5.5));
        sequences.push_back(disturbance(source, 9.5));
        benchmark::DoNotOptimize(sequences.back().back());
    }
}
BENCHMARK(BM_NineColouredSequences)->Unit(benchmark::kMillisecond);

}  // namespace
