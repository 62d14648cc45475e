// The training plant, driven through step() as the gateway task drives it.
#include "SISO/siso.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "models/numeric.hpp"
#include "plant_test_support.hpp"
#include "siso_inputs.hpp"
#include "write_refusal_support.hpp"

namespace {

using plant_test_support::at;
using plant_test_support::steps;
using siso::SISOSim;

constexpr double kTolerance = 1e-12;

TEST(SisoTables, LoopCopiesRenameMvAndCvButKeepTheDisturbance) {
    for (const auto& [table, prefix] : {std::pair{&siso::tables().plant_model_OPEN, "OPEN_"},
                                        std::pair{&siso::tables().plant_model_PID, "PID_"}}) {
        ASSERT_EQ(table->size(), 1u);
        const auto& row = table->front();
        EXPECT_EQ(row.output, std::string(prefix) + "CV1");
        ASSERT_EQ(row.paths.size(), 2u);
        EXPECT_EQ(row.paths[0].input, std::string(prefix) + "MV1");
        EXPECT_EQ(row.paths[0].tf.num_s, (std::vector<double>{0, 3.8}));
        EXPECT_EQ(row.paths[0].tf.iodelay_s, 17);
        EXPECT_EQ(row.paths[1].input, "DV1");
        EXPECT_EQ(row.paths[1].tf.den_s, (std::vector<double>{20, 1}));
    }
}

TEST(SisoSequences, TwoConstructionsRunIdentically) {
    SISOSim first;
    SISOSim second;
    EXPECT_EQ(first.v1, second.v1);
    EXPECT_EQ(first.dv1, second.dv1);
    for (auto* model : {&first, &second}) {
        model->get_data().set("SET_CV1_STD", 1.5);
        model->get_data().set("SET_DV1_RANDOM", 1);
    }
    for (int i = 0; i < 50; ++i) {
        first.step();
        second.step();
        ASSERT_EQ(first.get_data(), second.get_data()) << "step " << i + 1;
    }
}

TEST(SisoLoops, StartIdenticalAndStayAtRestWithTheInitialTable) {
    SISOSim model;
    for (int i = 1; i <= 60; ++i) {
        model.step();
        for (const char* cv : {"CV1", "OPEN_CV1", "PID_CV1"}) {
            ASSERT_EQ(at(model, cv), 31) << cv << " at step " << i;
        }
        ASSERT_EQ(at(model, "PID_MV1"), 29);
    }
}

// The PID is pinned to the MV of the other two loops by equal limits, so all three MVs are equal
// while the shared disturbance and noise move the plant.
TEST(SisoLoops, StayEqualWhileTheirMvsAre) {
    SISOSim model;
    auto& data = model.get_data();
    for (const char* tag : {"MV1", "OPEN_MV1", "MV1_HI", "MV1_LO"}) {
        data.set(tag, 35);
    }
    data.set("SET_CV1_STD", 0.7);
    data.set("SET_DV1_RANDOM", 1);
    for (int i = 1; i <= 200; ++i) {
        model.step();
        ASSERT_EQ(at(model, "PID_MV1"), 35);
        ASSERT_EQ(at(model, "CV1"), at(model, "OPEN_CV1")) << "step " << i;
        ASSERT_EQ(at(model, "CV1"), at(model, "PID_CV1")) << "step " << i;
    }
    EXPECT_GT(std::abs(at(model, "CV1") - 31), 1.0);
}

TEST(SisoLoops, OpenStepFollowsTheLagAfterTheDeadTime) {
    SISOSim model;
    model.get_data().set("OPEN_MV1", 30);
    for (int m = 1; m <= 120; ++m) {
        model.step();
        const double expected = m <= 17 ? 31.0 : 31 + 3.8 * (1 - std::exp(-(m - 17) / 30.0));
        ASSERT_NEAR(at(model, "OPEN_CV1"), expected, 1e-9) << "m = " << m;
        ASSERT_EQ(at(model, "CV1"), 31);
    }
}

// The noise is added to the plant's output, so against a noise-free twin the difference is the
// scaled noise sample of the step's index (the PID loop feeds it back, the other two do not).
TEST(SisoNoise, SettingScalesTheSampleAndNothingAtOrBelowZero) {
    for (const double setting : {0.0, -2.0, 2.5}) {
        SCOPED_TRACE(setting);
        SISOSim model;
        SISOSim noise_free;
        for (auto* m : {&model, &noise_free}) {
            m->get_data().set("MV1", 31);
            m->get_data().set("OPEN_MV1", 27);
        }
        model.get_data().set("SET_CV1_STD", setting);
        for (int i = 1; i <= 40; ++i) {
            model.step();
            noise_free.step();
            const double expected = std::max(setting, 0.0) * model.v1[i];
            for (const char* cv : {"CV1", "OPEN_CV1"}) {
                ASSERT_NEAR(at(model, cv) - at(noise_free, cv), expected, kTolerance) << cv;
            }
        }
    }
}

TEST(SisoDisturbance, SwitchAtOneHalfLeavesDv1Alone) {
    SISOSim model;
    model.get_data().set("SET_DV1_RANDOM", 0.5);
    model.get_data().set("DV1", 34.25);
    steps(model, 30);
    EXPECT_EQ(at(model, "DV1"), 34.25);
}

TEST(SisoDisturbance, SwitchAtOneMakesDv1FollowTheSequence) {
    SISOSim model;
    model.get_data().set("SET_DV1_RANDOM", 1);
    for (int i = 1; i <= 30; ++i) {
        model.step();
        ASSERT_EQ(at(model, "DV1"), model.dv1[i]);
    }
    // All three copies see that disturbance: with equal MVs they stay equal.
    EXPECT_EQ(at(model, "CV1"), at(model, "OPEN_CV1"));
    EXPECT_NE(at(model, "CV1"), 31);
}

TEST(SisoPid, OutputStaysWithinTheLimitsAndNarrowedLimitsActOnTheNextStep) {
    SISOSim model;
    auto& data = model.get_data();
    data.set("SP1", 500);  // beyond reach: the PID runs into its high limit
    for (int i = 0; i < 150; ++i) {
        model.step();
        ASSERT_GE(at(model, "PID_MV1"), 0.0);
        ASSERT_LE(at(model, "PID_MV1"), 100.0);
    }
    EXPECT_EQ(at(model, "PID_MV1"), 100.0);

    data.set("MV1_HI", 60.0);
    model.step();
    EXPECT_EQ(at(model, "PID_MV1"), 60.0);

    data.set("SP1", -500);
    data.set("MV1_LO", 12.5);
    for (int i = 0; i < 150; ++i) {
        model.step();
        ASSERT_GE(at(model, "PID_MV1"), 12.5);
        ASSERT_LE(at(model, "PID_MV1"), 60.0);
    }
    EXPECT_EQ(at(model, "PID_MV1"), 12.5);
}

TEST(SisoSteps, IndexWrapsAtNWhileRunCountGoesOn) {
    SISOSim model;
    model.get_data().set("SET_DV1_RANDOM", 1);
    model.get_data().set("SET_CV1_STD", 1);
    model.set_task_count(SISOSim::N - 2);
    model.step();
    EXPECT_EQ(at(model, "DV1"), model.dv1[SISOSim::N - 1]);
    EXPECT_EQ(at(model, "RunCount"), SISOSim::N - 1);
    model.step();
    EXPECT_EQ(at(model, "DV1"), model.dv1[0]);
    EXPECT_EQ(at(model, "RunCount"), SISOSim::N);
    model.step();
    EXPECT_EQ(at(model, "DV1"), model.dv1[1]);
    EXPECT_EQ(at(model, "RunCount"), SISOSim::N + 1);
}

TEST(SisoStatistics, TenMinuteStandardDeviationsOverTheNewest600Values) {
    SISOSim model;
    model.get_data().set("SET_DV1_RANDOM", 1);
    model.get_data().set("SET_CV1_STD", 2);
    const std::vector<std::string> cvs{"CV1", "OPEN_CV1", "PID_CV1"};
    std::vector<std::vector<double>> history(cvs.size());

    model.step();
    for (std::size_t k = 0; k < cvs.size(); ++k) {
        EXPECT_NE(at(model, cvs[k].c_str()), 31);
        EXPECT_EQ(at(model, (cvs[k] + "std_10min").c_str()), 0.0) << cvs[k];
        history[k].push_back(at(model, cvs[k].c_str()));
    }
    for (int i = 2; i <= 650; ++i) {
        model.step();
        for (std::size_t k = 0; k < cvs.size(); ++k) {
            history[k].push_back(at(model, cvs[k].c_str()));
            if (i == 600 || i == 601 || i == 650) {
                const std::span<const double> newest(history[k].end() - 600, history[k].end());
                ASSERT_NEAR(at(model, (cvs[k] + "std_10min").c_str()), models::pstd(newest), 1e-9)
                    << cvs[k] << " at step " << i;
            }
        }
    }
}

TEST(SisoWrites, NonFiniteWritesToEveryInputAreRefusedAndTheOutputsStayFinite) {
    const auto& inputs = plant_test_support::siso_inputs;
    SISOSim model;
    // Noise and the random disturbance on, so that every path of the step runs.
    model.get_data().set("SET_DV1_RANDOM", 1.0);
    model.get_data().set("SET_CV1_STD", 0.5);
    EXPECT_EQ(model.get_writable_tags(), inputs);
    write_refusal_support::expect_non_finite_writes_refused(model, inputs);
}

}  // namespace
