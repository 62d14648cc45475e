// The fractionator, driven through step() as the gateway task drives it.
#include "fractionator/fractionator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "models/numeric.hpp"
#include "plant_test_support.hpp"
#include "write_refusal_support.hpp"

namespace {

using fractionator::ShellSim;
using plant_test_support::at;
using plant_test_support::steps;

const std::array<std::string, 7> kOutputs{"CV1", "CV2", "CV3", "CV4", "CV5", "CV6", "CV7"};

TEST(FractionatorTables, EveryPathIsTheTablesLagWithDeadTime) {
    const auto& plant = fractionator::tables().plant_model;
    const auto& open = fractionator::tables().plant_model_OPEN;
    ASSERT_EQ(plant.size(), 7u);
    ASSERT_EQ(open.size(), 7u);
    const std::array<const char*, 5> inputs{"MV1", "MV2", "MV3", "DV1", "DV2"};
    const std::array<const char*, 5> open_inputs{"OPEN_MV1", "OPEN_MV2", "OPEN_MV3", "DV1", "DV2"};
    for (std::size_t o = 0; o < 7; ++o) {
        EXPECT_EQ(plant[o].output, kOutputs[o]);
        EXPECT_EQ(open[o].output, "OPEN_" + kOutputs[o]);
        for (std::size_t i = 0; i < 5; ++i) {
            EXPECT_EQ(plant[o].paths[i].input, inputs[i]);
            EXPECT_EQ(open[o].paths[i].input, open_inputs[i]);
            EXPECT_EQ(open[o].paths[i].tf.num_s, plant[o].paths[i].tf.num_s);
        }
    }
    // Corners and a middle cell of the table, K / T / D.
    const auto& cv1_mv1 = plant[0].paths[0].tf;
    EXPECT_EQ(cv1_mv1.num_s, (std::vector<double>{0, 4.05}));
    EXPECT_EQ(cv1_mv1.den_s, (std::vector<double>{50, 1}));
    EXPECT_EQ(cv1_mv1.iodelay_s, 25);
    const auto& cv7_dv2 = plant[6].paths[4].tf;
    EXPECT_EQ(cv7_dv2.num_s, (std::vector<double>{0, 1.26}));
    EXPECT_EQ(cv7_dv2.den_s, (std::vector<double>{32, 1}));
    EXPECT_EQ(cv7_dv2.iodelay_s, 17);
    const auto& cv4_mv3 = plant[3].paths[2].tf;
    EXPECT_EQ(cv4_mv3.num_s, (std::vector<double>{0, 8.1}));
    EXPECT_EQ(cv4_mv3.den_s, (std::vector<double>{20, 1}));
    EXPECT_EQ(cv4_mv3.iodelay_s, 9);
}

// Seed 1; seven noise batches, then DV1 slow and fast, then DV2 slow and fast.
TEST(FractionatorSequences, FollowTheSeedAndTheDrawOrder) {
    const ShellSim model;
    ASSERT_EQ(model.v.size(), 7u);
    for (std::size_t k = 0; k < 7; ++k) {
        EXPECT_EQ(model.v[k].tag, kOutputs[k]);
        plant_test_support::expect_golden("fractionator", kOutputs[k], model.v[k].values);
    }
    ASSERT_EQ(model.dv.size(), 2u);
    EXPECT_EQ(model.dv[0].tag, "DV1");
    EXPECT_EQ(model.dv[1].tag, "DV2");
    plant_test_support::expect_golden("fractionator", "DV1", model.dv[0].values);
    plant_test_support::expect_golden("fractionator", "DV2", model.dv[1].values);
}

TEST(FractionatorSequences, MeansAndStandardDeviations) {
    const ShellSim model;
    for (const auto& sequence : model.v) {
        ASSERT_EQ(sequence.values.size(), 100000u);
        EXPECT_NEAR(models::mean(sequence.values), 0.0, 1e-12) << sequence.tag;
        EXPECT_NEAR(models::pstd(sequence.values), 1.0, 1e-12) << sequence.tag;
    }
    EXPECT_NEAR(models::mean(model.dv[0].values), 10.0, 1e-12);
    EXPECT_NEAR(models::pstd(model.dv[0].values), 1.3, 1e-12);
    EXPECT_NEAR(models::mean(model.dv[1].values), 10.0, 1e-12);
    EXPECT_NEAR(models::pstd(model.dv[1].values), 0.9, 1e-12);
}

TEST(FractionatorSteps, FirstStepStatisticsAreZeroAndOpenOutputsGetTheMainNoise) {
    ShellSim model;  // noise and random disturbances on, as at start
    for (int m = 1; m <= 100; ++m) {
        model.step();
        for (const auto& cv : kOutputs) {
            // Equal MVs, equal disturbances: only a different noise sample could part them.
            ASSERT_EQ(at(model, "OPEN_" + cv), at(model, cv)) << cv << " at step " << m;
            if (m == 1) {
                EXPECT_EQ(at(model, cv + "std_10min"), 0.0) << cv;
                EXPECT_EQ(at(model, "OPEN_" + cv + "std_10min"), 0.0) << cv;
            }
        }
        ASSERT_EQ(at(model, "DV1"), model.dv[0].values[m]);
        ASSERT_EQ(at(model, "DV2"), model.dv[1].values[m]);
    }
    EXPECT_GT(at(model, "CV1std_10min"), 0.0);
    EXPECT_EQ(at(model, "RunCount"), 100);
}

// Against a noise-free twin with the same disturbances the difference is the scaled sample.
TEST(FractionatorSteps, NoiseSettingScalesTheSamplesAndNothingAtOrBelowZero) {
    for (const double setting : {2.5, 0.0, -1.0}) {
        SCOPED_TRACE(setting);
        ShellSim model;
        ShellSim noise_free;
        model.get_data().set("SET_CV_STD", setting);
        noise_free.get_data().set("SET_CV_STD", 0);
        for (int m = 1; m <= 30; ++m) {
            model.step();
            noise_free.step();
            for (std::size_t k = 0; k < 7; ++k) {
                const double expected = std::max(setting, 0.0) * model.v[k].values[m];
                for (const auto& cv : {kOutputs[k], "OPEN_" + kOutputs[k]}) {
                    ASSERT_NEAR(at(model, cv) - at(noise_free, cv), expected, 1e-12) << cv;
                }
            }
        }
    }
}

TEST(FractionatorSteps, SwitchAtOneHalfLeavesTheDisturbancesAlone) {
    ShellSim model;
    auto& data = model.get_data();
    data.set("SET_DV_RANDOM", 0.5);
    data.set("DV2", 11.5);
    steps(model, 20);
    EXPECT_EQ(at(model, "DV1"), 10.0);
    EXPECT_EQ(at(model, "DV2"), 11.5);
    // Switching on again takes the sample of that step's index.
    data.set("SET_DV_RANDOM", 0.51);
    model.step();
    EXPECT_EQ(at(model, "DV1"), model.dv[0].values[21]);
    EXPECT_EQ(at(model, "DV2"), model.dv[1].values[21]);
}

TEST(FractionatorSteps, StepsMAndMPlusNUseTheSameSamples) {
    for (const std::int64_t m : {1, 777, 99999}) {
        ShellSim early;
        ShellSim late;
        early.set_task_count(m - 1);
        late.set_task_count(m - 1 + ShellSim::N);
        early.step();
        late.step();
        EXPECT_EQ(at(late, "RunCount"), m + ShellSim::N);
        late.get_data().set("RunCount", m);
        EXPECT_EQ(early.get_data(), late.get_data()) << "m = " << m;
        EXPECT_NEAR(at(early, "CV1"), 31 + early.v[0].values[m], 1e-12);
    }
}

// The closed-form step response of each output's MV1 path at the sample instants.
TEST(FractionatorSteps, Mv1StepMovesEveryMainOutputByItsLagAfterItsDeadTime) {
    struct Path {
        double K, T, D;
    };
    const std::array<Path, 7> mv1_paths{{{4.05, 50, 25},
                                         {5.39, 50, 17},
                                         {3.66, 9, 4},
                                         {5.92, 12, 8},
                                         {4.13, 8, 5},
                                         {4.06, 13, 7},
                                         {4.38, 33, 15}}};
    ShellSim model;
    auto& data = model.get_data();
    data.set("SET_CV_STD", 0);
    data.set("SET_DV_RANDOM", 0);
    data.set("MV1", 16);
    for (int m = 1; m <= 120; ++m) {
        model.step();
        for (std::size_t k = 0; k < 7; ++k) {
            const auto [K, T, D] = mv1_paths[k];
            const double expected = 31 + k + (m <= D ? 0.0 : K * (1 - std::exp(-(m - D) / T)));
            ASSERT_NEAR(at(model, kOutputs[k]), expected, 1e-9) << kOutputs[k] << " m = " << m;
            ASSERT_EQ(at(model, "OPEN_" + kOutputs[k]), 31 + k) << "the open copy stays";
        }
    }
}

// The inputs a client may write, read off the step; everything else is computed.
TEST(FractionatorWrites, NonFiniteWritesToEveryInputAreRefusedAndTheOutputsStayFinite) {
    const std::vector<std::string> inputs{
        "MV1",           "MV2",      "MV3",      "DV1",      "DV2", "SET_CV_STD",
        "SET_DV_RANDOM", "OPEN_MV1", "OPEN_MV2", "OPEN_MV3", "BK1", "BK2",
        "BK3",           "BK4",      "BK5",      "BK6",      "BK7", "BK8"};
    ShellSim model;
    EXPECT_EQ(model.get_writable_tags(), inputs);
    write_refusal_support::expect_non_finite_writes_refused(model, inputs);
}

}  // namespace
