// The coupled 2x3 plant, driven through step() as the gateway task drives it.
#include "plant_coupled/plant_coupled.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "models/numeric.hpp"
#include "plant_test_support.hpp"
#include "write_refusal_support.hpp"

namespace {

using plant_coupled::Sim;
using plant_test_support::at;
using plant_test_support::steps;

TEST(PlantCoupledTables, OpenCopyRenamesTheMvsAndKeepsTheDisturbance) {
    const auto& open = plant_coupled::tables().plant_model_OPEN;
    ASSERT_EQ(open.size(), 3u);
    EXPECT_EQ(open[1].output, "OPEN_CV2");
    EXPECT_EQ(open[1].paths[0].input, "OPEN_MV1");
    EXPECT_EQ(open[1].paths[0].tf.num_s, (std::vector<double>{0, -1.39}));
    EXPECT_EQ(open[1].paths[2].input, "DV1");
}

// Seed 1; three noise batches, then the DV1 slow and fast components; the mean of the
// disturbance is not removed.
TEST(PlantCoupledSequences, FollowTheSeedAndTheDrawOrder) {
    const Sim model;
    ASSERT_EQ(model.v.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(model.v[k].tag, "CV" + std::to_string(k + 1));
        plant_test_support::expect_golden("plant_coupled", model.v[k].tag, model.v[k].values);
    }
    plant_test_support::expect_golden("plant_coupled", "dv1", model.dv1);
    EXPECT_NEAR(models::pstd(model.dv1), 1.0, 1e-12);
}

TEST(PlantCoupledSteps, StartsNoiseFreeAndUndisturbed) {
    Sim model;
    for (int m = 1; m <= 50; ++m) {
        model.step();
        ASSERT_EQ(at(model, "DV1"), 33);
        for (int k = 1; k <= 3; ++k) {
            const std::string cv = "CV" + std::to_string(k);
            ASSERT_EQ(at(model, cv), 40 + k);
            ASSERT_EQ(at(model, "OPEN_" + cv), 40 + k);
            ASSERT_EQ(at(model, cv + "std_10min"), 0.0);
            ASSERT_EQ(at(model, "OPEN_" + cv + "std_10min"), 0.0);
        }
    }
    EXPECT_EQ(at(model, "RunCount"), 50);
}

// The closed-form step responses of the MV1 paths at the sample instants: CV1 and CV3 rise,
// CV2 falls, each only after its own dead time; the open copy does not move.
TEST(PlantCoupledSteps, Mv1StepRaisesCv1AndCv3AndLowersCv2AfterTheirDeadTimes) {
    struct Path {
        double K, T, D;
    };
    const std::array<Path, 3> mv1_paths{{{4.05, 20, 5}, {-1.39, 50, 7}, {1.2, 40, 5}}};
    Sim model;
    model.get_data().set("MV1", 36);
    for (int m = 1; m <= 80; ++m) {
        model.step();
        for (std::size_t k = 0; k < 3; ++k) {
            const std::string cv = "CV" + std::to_string(k + 1);
            const auto [K, T, D] = mv1_paths[k];
            const double expected = 41 + k + (m <= D ? 0.0 : K * (1 - std::exp(-(m - D) / T)));
            ASSERT_NEAR(at(model, cv), expected, 1e-9) << cv << " m = " << m;
            ASSERT_EQ(at(model, "OPEN_" + cv), 41 + k);
        }
    }
    EXPECT_GT(at(model, "CV1"), 41);
    EXPECT_LT(at(model, "CV2"), 42);
    EXPECT_GT(at(model, "CV3"), 43);
}

TEST(PlantCoupledSteps, RandomDisturbanceStartsFromTheSampleOfThatStep) {
    Sim model;
    auto& data = model.get_data();
    steps(model, 10);
    EXPECT_EQ(at(model, "DV1"), 33);
    data.set("SET_DV_RANDOM", 1);
    for (int m = 11; m <= 20; ++m) {
        model.step();
        ASSERT_EQ(at(model, "DV1"), model.dv1[m]);
    }
    model.set_task_count(Sim::N + 4);
    model.step();
    EXPECT_EQ(at(model, "DV1"), model.dv1[5]);
    // Switched off, DV1 keeps the last injected value.
    data.set("SET_DV_RANDOM", 0);
    model.step();
    EXPECT_EQ(at(model, "DV1"), model.dv1[5]);
}

TEST(PlantCoupledSteps, OpenOutputsGetTheMainNoiseSample) {
    Sim model;
    model.get_data().set("SET_CV_STD", 0.8);
    for (int m = 1; m <= 20; ++m) {
        model.step();
        for (std::size_t k = 0; k < 3; ++k) {
            const std::string cv = "CV" + std::to_string(k + 1);
            ASSERT_NEAR(at(model, cv), 41 + k + 0.8 * model.v[k].values[m], 1e-12);
            ASSERT_EQ(at(model, "OPEN_" + cv), at(model, cv));
        }
    }
}

// The inputs a client may write, read off the step; everything else is computed.
TEST(PlantCoupledWrites, NonFiniteWritesToEveryInputAreRefusedAndTheOutputsStayFinite) {
    const std::vector<std::string> inputs{
        "MV1", "MV2", "DV1", "SET_CV_STD", "SET_DV_RANDOM", "OPEN_MV1", "OPEN_MV2", "SP1", "SP2",
        "SP3", "BK1", "BK2", "BK3",        "BK4",           "BK5",      "BK6",      "BK7", "BK8"};
    Sim model;
    EXPECT_EQ(model.get_writable_tags(), inputs);
    write_refusal_support::expect_non_finite_writes_refused(model, inputs);
}

}  // namespace
