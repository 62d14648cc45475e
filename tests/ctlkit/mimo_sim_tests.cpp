#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "ctlkit/mimo_sim.hpp"
#include "sim_fixture.hpp"

namespace {

using ctlkit_test::step_response;
using ctlkit_test::tf;

struct Reference {
    const char* name;
    ctlkit::TransferFunction path;
    std::vector<std::pair<int, double>> samples;  // run m, output
};

TEST(MIMOSim, StepResponsesAreExactAtTheSampleInstants) {
    const std::vector<Reference> references{
        {"3.8/(30s+1), delay 17",
         tf({0, 3.8}, {30, 1}, 17),
         {{17, 0.0},
          {18, 0.12457881816837757},
          {19, 0.2450734568798526},
          {20, 0.36161781146335364}}},
        {"3.8/(30s+1), delay 17.5",
         tf({0, 3.8}, {30, 1}, 17.5),
         {{17, 0.0}, {18, 0.06280847547785354}, {19, 0.18532818689728675}}},
        {"second order",
         tf({0.254, 1.8198}, {1, 0.3567, 0.2426}),
         {{1, 0.9999704219351017}, {2, 2.9999616502819157}, {5, 8.815475023955269}}},
        {"integrating 0.05/(s(10s+1)), delay 3",
         tf({0.05}, {10, 1}, 3, 1),
         {{3, 0.0}, {4, 0.00241870901797947}, {8, 0.05326532985631571}}},
        // (2s+1)/(s+1) = 2 - 1/(s+1): the step response 1 + e^-t jumps to 2 when the delay ends.
        {"biproper, delay 2",
         tf({2, 1}, {1, 1}, 2),
         {{1, 0.0}, {2, 2.0}, {3, 1 + std::exp(-1.0)}, {4, 1 + std::exp(-2.0)}}},
        {"biproper, no delay", tf({2, 1}, {1, 1}), {{1, 1 + std::exp(-1.0)}}},
        {"pure gain, delay 1", tf({4}, {2}, 1), {{1, 2.0}, {2, 2.0}}},
    };
    for (const Reference& reference : references) {
        const std::vector<double> response = step_response(reference.path, 1.0, 20);
        for (const auto& [m, expected] : reference.samples) {
            EXPECT_NEAR(response[m], expected, 1e-12) << reference.name << " m=" << m;
        }
    }
}

ctlkit::PlantTable two_by_two() {
    return {
        {"CV1", {{"MV1", tf({0, 3.8}, {30, 1}, 17.5)}, {"DV1", tf({1.2}, {20, 1}, 5)}}},
        {"CV2",
         {{"MV1", tf({0.254, 1.8198}, {1, 0.3567, 0.2426}, 2)},
          {"DV1", tf({0.05}, {10, 1}, 3, 1)}}},
    };
}

TEST(MIMOSim, StaysExactlyAtTheInitialValuesForAMillionSteps) {
    const ctlkit::DataMap ini{{"MV1", 29.3}, {"DV1", 33.7}, {"CV1", 31.1}, {"CV2", -0.1}};
    ctlkit::MIMOSim sim(two_by_two(), ini, 1.0);
    for (int step = 0; step < 1000000; ++step) {
        const ctlkit::DataMap& out = sim.run(ini, {});
        if (out.value_at(0) != 31.1 || out.value_at(1) != -0.1) {
            FAIL() << "drift at step " << step << ": " << out.value_at(0) << ", "
                   << out.value_at(1);
        }
    }
}

TEST(MIMOSim, OutputsInTableOrderAreInitialPlusPathsPlusNoise) {
    const ctlkit::DataMap ini{{"CV2", 5}, {"MV1", 10}, {"DV1", 20}, {"CV1", 1}};
    ctlkit::MIMOSim sim(two_by_two(), ini, 1.0);
    ctlkit::DataMap u = ini;
    u.set("MV1", 11);  // +1 on MV1 only
    const ctlkit::DataMap noise{{"CV2", 0.25}, {"CV9", 7}};
    const std::vector<double> cv2_step = step_response(two_by_two()[1].paths[0].tf, 1.0, 6);
    for (int m = 1; m <= 6; ++m) {
        const ctlkit::DataMap& out = sim.run(u, noise);
        ASSERT_EQ(out.tags(), (std::vector<std::string>{"CV1", "CV2"}));
        EXPECT_EQ(out.at("CV1"), 1.0) << "delay 17.5 has not passed at m=" << m;
        EXPECT_NEAR(out.at("CV2"), 5 + cv2_step[m] + 0.25, 1e-12) << m;
    }
    // Superposition: the disturbance path adds its own response on top.
    ctlkit::MIMOSim both(two_by_two(), ini, 1.0);
    ctlkit::MIMOSim mv_only(two_by_two(), ini, 1.0);
    ctlkit::DataMap u2 = u;
    u2.set("DV1", 18);
    for (int m = 1; m <= 40; ++m) {
        const double y_both = both.run(u2, {}).at("CV1");
        const double y_mv = mv_only.run(u, {}).at("CV1");
        const double dv_part = -2 * 1.2 * (m > 5 ? 1 - std::exp(-(m - 5) / 20.0) : 0.0);
        ASSERT_NEAR(y_both - y_mv, dv_part, 1e-12) << m;
    }
}

TEST(MIMOSim, MissingInputNamesItAndLeavesTheStateAlone) {
    const ctlkit::DataMap ini{{"MV1", 0}, {"DV1", 0}, {"CV1", 0}, {"CV2", 0}};
    ctlkit::MIMOSim sim(two_by_two(), ini, 1.0);
    ctlkit::MIMOSim reference(two_by_two(), ini, 1.0);
    const ctlkit::DataMap stepped{{"MV1", 1}, {"DV1", 0}};
    try {
        sim.run(ctlkit::DataMap{{"MV1", 1}}, {});
        FAIL() << "no exception";
    } catch (const ctlkit::MissingTag& error) {
        EXPECT_EQ(error.tag(), "DV1");
    }
    for (int m = 1; m <= 25; ++m) {
        ASSERT_EQ(sim.run(stepped, {}), reference.run(stepped, {})) << m;
    }
}

TEST(MIMOSim, BadEntriesAreRefusedNamingOutputAndInput) {
    struct Bad {
        ctlkit::TransferFunction path;
        const char* says;
    };
    ctlkit::TransferFunction z_domain = tf({1}, {1, 1});
    z_domain.mode = "tf_z";
    const std::vector<Bad> bad{
        {z_domain, "mode of CV2/MV1"},
        {tf({1}, {}), "den_s of CV2/MV1 is empty"},
        {tf({1}, {0, 0}), "den_s of CV2/MV1 has no non-zero coefficient"},
        {tf({1, 0, 0}, {1, 1}), "num_s/den_s of CV2/MV1 is improper"},
        {tf({1}, {1, 1}, -1), "iodelay_s of CV2/MV1"},
        {tf({1}, {1, 1}, 0, 2), "IntegralMark of CV2/MV1"},
    };
    const ctlkit::DataMap ini{{"MV1", 0}, {"CV1", 0}, {"CV2", 0}};
    for (const Bad& b : bad) {
        const ctlkit::PlantTable table{{"CV1", {{"MV1", tf({1}, {1, 1})}}},
                                       {"CV2", {{"MV1", b.path}}}};
        try {
            ctlkit::MIMOSim sim(table, ini, 1.0);
            ADD_FAILURE() << "no exception for " << b.says;
        } catch (const std::invalid_argument& error) {
            EXPECT_NE(std::string(error.what()).find(b.says), std::string::npos)
                << error.what() << " should say " << b.says;
        }
    }
    EXPECT_THROW(ctlkit::MIMOSim({{"CV1", {{"MV7", tf({1}, {1, 1})}}}}, ini, 1.0),
                 std::invalid_argument);
    EXPECT_THROW(ctlkit::MIMOSim({{"CV1", {{"MV1", tf({1}, {1, 1})}}}}, ini, 0.0),
                 std::invalid_argument);
}

TEST(MIMOSim, MovedSimulatorKeepsItsState) {
    const ctlkit::DataMap ini{{"MV1", 0}, {"CV1", 0}};
    ctlkit::MIMOSim sim({{"CV1", {{"MV1", tf({1}, {5, 1})}}}}, ini, 1.0);
    const ctlkit::DataMap stepped{{"MV1", 1}};
    const double first = sim.run(stepped, {}).at("CV1");
    ctlkit::MIMOSim moved = std::move(sim);
    EXPECT_NEAR(moved.run(stepped, {}).at("CV1"), 1 - std::exp(-2 / 5.0), 1e-14);
    EXPECT_NEAR(first, 1 - std::exp(-1 / 5.0), 1e-14);
}

}  // namespace
