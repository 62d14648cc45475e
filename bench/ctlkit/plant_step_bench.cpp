// One step of the fractionator's plant: a 7-output by 5-input table of first-order lags with dead
// time, run on the model's full data map, and the ten-minute statistics of its 14 outputs.
#include <benchmark/benchmark.h>

#include <string>

#include "ctlkit/mimo_sim.hpp"
#include "models/statistics_window.hpp"

namespace {

struct Lag {
    double K, T, D;
};

// Rows CV1..CV7, columns MV1, MV2, MV3, DV1, DV2 (gain / time constant / dead time).
constexpr Lag fractionator[7][5] = {
    {{4.05, 50, 25}, {1.77, 60, 27}, {5.88, 50, 25}, {1.2, 45, 25}, {1.44, 40, 25}},
    {{5.39, 50, 17}, {5.72, 60, 17}, {6.9, 40, 15}, {1.52, 25, 15}, {1.83, 20, 15}},
    {{3.66, 9, 4}, {1.65, 30, 4}, {5.53, 40, 6}, {1.16, 11, 4}, {1.27, 6, 4}},
    {{5.92, 12, 8}, {2.54, 27, 9}, {8.1, 20, 9}, {1.73, 5, 8}, {1.79, 19, 9}},
    {{4.13, 8, 5}, {2.38, 19, 7}, {6.23, 10, 5}, {1.31, 2, 5}, {1.26, 22, 5}},
    {{4.06, 13, 7}, {4.18, 33, 7}, {6.53, 9, 5}, {1.19, 19, 5}, {1.17, 24, 5}},
    {{4.38, 33, 15}, {4.42, 44, 15}, {7.2, 19, 15}, {1.14, 27, 16}, {1.26, 32, 17}},
};

ctlkit::PlantTable plant_model() {
    const char* inputs[5] = {"MV1", "MV2", "MV3", "DV1", "DV2"};
    ctlkit::PlantTable table;
    for (int o = 0; o < 7; ++o) {
        ctlkit::PlantOutput output{"CV" + std::to_string(o + 1), {}};
        for (int i = 0; i < 5; ++i) {
            const Lag& lag = fractionator[o][i];
            output.paths.push_back(
                {inputs[i], {.num_s = {0, lag.K}, .den_s = {lag.T, 1}, .iodelay_s = lag.D}});
        }
        table.push_back(output);
    }
    return table;
}

// The fractionator's 47 tags in the order of its initial tag table.
ctlkit::DataMap sim_ini_dict() {
    ctlkit::DataMap data{{"MV1", 15}, {"MV2", 20}, {"MV3", 35}, {"DV1", 10}, {"DV2", 10}};
    auto add_seven = [&data](const std::string& prefix, const std::string& suffix) {
        for (int i = 1; i <= 7; ++i) {
            data.set(prefix + std::to_string(i) + suffix, 30.0 + i);
        }
    };
    add_seven("CV", "");
    data.set("SET_CV_STD", 1);
    data.set("SET_DV_RANDOM", 1);
    for (const char* mv : {"OPEN_MV1", "OPEN_MV2", "OPEN_MV3"}) {
        data.set(mv, 20);
    }
    add_seven("OPEN_CV", "");
    add_seven("CV", "std_10min");
    add_seven("OPEN_CV", "std_10min");
    data.set("RunCount", 0);
    for (int i = 1; i <= 8; ++i) {
        data.set("BK" + std::to_string(i), 0.0);
    }
    return data;
}

ctlkit::DataMap noise_map() {
    ctlkit::DataMap noise;
    for (const char* prefix : {"CV", "OPEN_CV"}) {
        for (int i = 1; i <= 7; ++i) {
            noise.set(prefix + std::to_string(i), 0.01 * i);
        }
    }
    return noise;
}

void BM_FractionatorPlantRun(benchmark::State& state) {
    ctlkit::DataMap data = sim_ini_dict();
    ctlkit::MIMOSim plant(plant_model(), data, 1.0);
    data.set("MV1", 16);  // a step, so every path moves
    data.set("DV2", 9.5);
    const ctlkit::DataMap noise = noise_map();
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

}  // namespace
