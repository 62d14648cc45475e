#include <gtest/gtest.h>

#include <stdexcept>

#include "ctlkit/lpv_plant_sim.hpp"
#include "sim_fixture.hpp"

namespace {

using ctlkit_test::tf;

ctlkit::PlantTable low_model() {
    return {{"CV1_A",
             {{"MV1_A", tf({0.254, 1.8198}, {1, 0.3567, 0.2426}, 1)},
              {"DV1", tf({0, 0.5}, {10, 1}, 2)}}}};
}

ctlkit::PlantTable high_model() {
    return {{"CV1_A", {{"MV1_A", tf({0, 1}, {20, 1}, 4.5)}, {"DV1", tf({0, 0.2}, {5, 1}, 0)}}}};
}

const ctlkit::DataMap ini{{"MV1_A", 20}, {"DV1", 5}, {"CV1_A", 40}};

ctlkit::LPVPlantSim two_point_plant() {
    ctlkit::LPVPlantSim plant(ini);
    plant.addPlant(2, 120, high_model(), 1);  // added out of order on purpose
    plant.addPlant(1, 80, low_model(), 1);
    return plant;
}

TEST(LPVPlantSim, WeightsAreLinearBetweenNeighboursAndClampedOutside) {
    ctlkit::LPVPlantSim plant = two_point_plant();
    const std::vector<std::tuple<double, double, double>> cases{
        {60, 1, 0}, {80, 1, 0}, {100, 0.5, 0.5}, {110, 0.25, 0.75}, {120, 0, 1}, {140, 0, 1}};
    for (const auto& [working_value, w1, w2] : cases) {
        plant(working_value, ini, {});
        const auto weights = plant.get_current_plant_weight_dict();
        EXPECT_DOUBLE_EQ(weights.at(1), w1) << working_value;
        EXPECT_DOUBLE_EQ(weights.at(2), w2) << working_value;
    }
    ctlkit::LPVPlantSim three(ini);
    three.addPlant(1, 80, low_model(), 1);
    three.addPlant(3, 120, high_model(), 1);
    three.addPlant(2, 100, low_model(), 1);
    three(105, ini, {});
    const auto weights = three.get_current_plant_weight_dict();
    EXPECT_EQ(weights.at(1), 0.0);
    EXPECT_DOUBLE_EQ(weights.at(2), 0.75);
    EXPECT_DOUBLE_EQ(weights.at(3), 0.25);
}

TEST(LPVPlantSim, AtTheEndsTheOutputIsThatLocalModelsAndEveryModelKeepsRunning) {
    ctlkit::LPVPlantSim plant = two_point_plant();
    ctlkit::MIMOSim low(low_model(), ini, 1);
    ctlkit::MIMOSim high(high_model(), ini, 1);
    ctlkit::DataMap u = ini;
    const ctlkit::DataMap noise{{"CV1_A", 0.125}};
    for (int m = 1; m <= 60; ++m) {
        u.set("MV1_A", 20 + (m > 3) * 2.0);
        u.set("DV1", 5 - (m > 7) * 1.0);
        // Low end for 30 steps, then the high end: the high model has run all along, so its
        // delay lines already hold the inputs and its output continues without a jump.
        const double working_value = m <= 30 ? 60 : 140;
        const double y = plant(working_value, u, noise).at("CV1_A");
        const double y_low = low.run(u, noise).at("CV1_A");
        const double y_high = high.run(u, noise).at("CV1_A");
        ASSERT_NEAR(y, m <= 30 ? y_low : y_high, 1e-12) << m;
    }
    ctlkit::LPVPlantSim mid = two_point_plant();
    ctlkit::MIMOSim low2(low_model(), ini, 1);
    ctlkit::MIMOSim high2(high_model(), ini, 1);
    for (int m = 1; m <= 20; ++m) {
        const double y = mid(110, u, {}).at("CV1_A");
        const double blend =
            0.25 * low2.run(u, {}).at("CV1_A") + 0.75 * high2.run(u, {}).at("CV1_A");
        ASSERT_NEAR(y, blend, 1e-12) << m;
    }
}

TEST(LPVPlantSim, BlendedPlantStaysExactlyAtTheInitialValue) {
    ctlkit::LPVPlantSim plant = two_point_plant();
    for (int m = 0; m < 1000; ++m) {
        ASSERT_EQ(plant(80 + (m % 41), ini, {}).at("CV1_A"), 40.0) << m;
    }
}

TEST(LPVPlantSim, RefusesRepeatedIdsOtherOutputsAndSharedOperatingPoints) {
    ctlkit::LPVPlantSim plant(ini);
    plant.addPlant(1, 80, low_model(), 1);
    EXPECT_THROW(plant.addPlant(1, 120, high_model(), 1), std::invalid_argument);
    EXPECT_THROW(plant.addPlant(2, 80, high_model(), 1), std::invalid_argument);
    const ctlkit::DataMap ini_b{{"MV1_A", 0}, {"DV1", 0}, {"CV1_A", 0}, {"CV1_B", 0}};
    ctlkit::LPVPlantSim other(ini_b);
    other.addPlant(1, 80, low_model(), 1);
    EXPECT_THROW(other.addPlant(2, 120, {{"CV1_B", {{"MV1_A", tf({1}, {1, 1})}}}}, 1),
                 std::invalid_argument);
    ctlkit::LPVPlantSim empty(ini);
    EXPECT_THROW(empty(80, ini, {}), std::logic_error);
}

}  // namespace
