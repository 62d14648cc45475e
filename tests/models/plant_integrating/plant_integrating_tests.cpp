// The anti-windup limiter and the integrating plant, driven through step().
#include "plant_integrating/plant_integrating.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ctlkit/mimo_sim.hpp"
#include "plant_integrating/anti_windup_limiter.hpp"
#include "plant_test_support.hpp"
#include "write_refusal_support.hpp"

namespace {

using plant_integrating::AntiWindupLimter;
using plant_integrating::SISOSim;
using plant_test_support::at;

struct LimiterCall {
    double u;
    double HI;
    double LO;
    double expected;
};

struct LimiterCase {
    const char* name;
    std::vector<LimiterCall> calls;
};

TEST(AntiWindupLimter, FollowsIncrementsAndLeavesALimitOnTheFirstStepBack) {
    const std::vector<LimiterCase> cases{
        {"first call clamps, then the increment applies to the limit",
         {{150, 100, 0, 100}, {140, 100, 0, 90}}},
        {"below the low limit", {{-5, 100, 0, 0}, {-3, 100, 0, 2}}},
        {"inside the limits the output is the input", {{50, 100, 0, 50}, {61.5, 100, 0, 61.5}}},
        {"rests on the limit however far the input runs",
         {{95, 100, 0, 95}, {130, 100, 0, 100}, {400, 100, 0, 100}, {399, 100, 0, 99}}},
        {"HI below LO gives HI every time", {{50, 10, 20, 10}, {55, 10, 20, 10}}},
        {"the limits may change between calls", {{50, 100, 0, 50}, {52, 40, 0, 40}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AntiWindupLimter by_call;
        AntiWindupLimter by_run;
        for (const auto& call : c.calls) {
            EXPECT_EQ(by_call(call.u, call.HI, call.LO), call.expected) << "u = " << call.u;
            EXPECT_EQ(by_run.run(call.u, call.HI, call.LO), call.expected) << "u = " << call.u;
        }
    }
}

TEST(AntiWindupLimter, DefaultsAreHundredAndZeroAndRunSharesTheCallsState) {
    AntiWindupLimter limiter;
    EXPECT_EQ(limiter(150), 100);
    EXPECT_EQ(limiter.run(140), 90);
    EXPECT_EQ(limiter(-50), 0);
    EXPECT_EQ(limiter.run(-45), 5);
}

TEST(AntiWindupLimter, RefusesNotANumberAndKeepsItsState) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    AntiWindupLimter limiter;
    EXPECT_EQ(limiter(150), 100);
    const std::vector<std::pair<std::vector<double>, std::string>> refused{
        {{nan, 100, 0}, "u is not a number"},
        {{inf, 100, 0}, "u is infinite"},
        {{120, nan, 0}, "HI is not a number"},
        {{120, 100, nan}, "LO is not a number"},
    };
    for (const auto& [arguments, message] : refused) {
        try {
            limiter(arguments[0], arguments[1], arguments[2]);
            ADD_FAILURE() << "accepted " << message;
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(limiter(140), 90);
    // An infinite limit is no limit on that side.
    EXPECT_EQ(limiter(250, inf, 0), 200);
}

TEST(PlantIntegratingTables, EveryPathOfTheThreeCopiesIntegrates) {
    for (const auto* plant :
         {&plant_integrating::tables().plant_model, &plant_integrating::tables().plant_model_OPEN,
          &plant_integrating::tables().plant_model_PID}) {
        for (const auto& path : plant->front().paths) {
            EXPECT_EQ(path.tf.IntegralMark, 1) << plant->front().output << "/" << path.input;
        }
    }
}

TEST(PlantIntegratingLoops, AllThreeCvsStayAt51WithTheInitialTable) {
    SISOSim model;
    for (int i = 1; i <= 200; ++i) {
        model.step();
        for (const char* cv : {"CV1", "OPEN_CV1", "PID_CV1"}) {
            ASSERT_EQ(at(model, cv), 51) << cv << " at step " << i;
        }
    }
    EXPECT_EQ(at(model, "RunCount"), 200);
}

// The plant output itself comes from a second simulator of the open-loop table fed the same
// inputs, so the test sees where the limiter must rest and where it must let go.
TEST(PlantIntegratingLoops, OpenStepClimbsRestsAtTheLimitAndLeavesItWhenThePlantTurns) {
    SISOSim model;
    auto& data = model.get_data();
    ctlkit::MIMOSim raw_plant(plant_integrating::tables().plant_model_OPEN,
                              plant_integrating::tables().sim_ini_dict, 1);
    const ctlkit::DataMap no_noise{{"OPEN_CV1", 0.0}};
    auto step_both = [&] {
        model.step();
        return raw_plant.run(data, no_noise).at("OPEN_CV1");
    };

    data.set("OPEN_MV1", 30);
    std::vector<double> cv;
    for (int m = 1; m <= 17; ++m) {
        step_both();
        ASSERT_EQ(at(model, "OPEN_CV1"), 51) << "within the dead time, m = " << m;
    }
    double previous = 51;
    int m = 17;
    while (at(model, "OPEN_CV1") < 100) {
        ++m;
        ASSERT_LT(m, 1000) << "never reached the limit";
        step_both();
        const double rise = at(model, "OPEN_CV1") - previous;
        ASSERT_GT(rise, 0.0) << "m = " << m;
        if (m > 17 + 300 && at(model, "OPEN_CV1") < 100) {
            // The lag (30) has settled: the ramp is 0.08 per step per unit of input change.
            ASSERT_NEAR(rise, 0.08, 1e-5) << "m = " << m;
        }
        previous = at(model, "OPEN_CV1");
    }
    EXPECT_GT(m, 17 + 49 / 0.08);

    double raw = 0;
    for (int i = 0; i < 100; ++i) {
        raw = step_both();
        ASSERT_EQ(at(model, "OPEN_CV1"), 100);
    }
    EXPECT_GT(raw, 107.0) << "the plant runs on past the limit";

    data.set("OPEN_MV1", 28);
    double raw_previous = raw;
    for (int i = 1;; ++i) {
        ASSERT_LT(i, 200) << "the plant output never turned back";
        raw = step_both();
        if (raw < raw_previous) {
            EXPECT_NEAR(at(model, "OPEN_CV1"), 100 - (raw_previous - raw), 1e-9);
            EXPECT_LT(at(model, "OPEN_CV1"), 100);
            EXPECT_GT(i, 17) << "the plant turns only after the dead time";
            break;
        }
        ASSERT_EQ(at(model, "OPEN_CV1"), 100) << "step " << i << " after the change";
        raw_previous = raw;
    }
    // The outside-control and PID loops were never touched.
    EXPECT_EQ(at(model, "CV1"), 51);
    EXPECT_EQ(at(model, "PID_CV1"), 51);
}

TEST(PlantIntegratingNoise, TheLimiterClipsNoiseAtALimit) {
    SISOSim model;
    auto& data = model.get_data();
    data.set("SET_CV_STD", 3);
    for (int i = 1; i <= 20; ++i) {
        model.step();
        ASSERT_NEAR(at(model, "OPEN_CV1"), 51 + 3 * model.v1[i], 1e-9);
        for (const char* cv : {"CV1", "OPEN_CV1", "PID_CV1"}) {
            ASSERT_GE(at(model, cv), 0.0);
            ASSERT_LE(at(model, cv), 100.0);
        }
    }
}

TEST(PlantIntegratingDisturbance, SwitchAboveOneHalfMakesDv1FollowTheSequence) {
    SISOSim model;
    auto& data = model.get_data();
    data.set("SET_DV_RANDOM", 0.5);
    model.step();
    EXPECT_EQ(at(model, "DV1"), 33);
    data.set("SET_DV_RANDOM", 1);
    for (int i = 2; i <= 10; ++i) {
        model.step();
        ASSERT_EQ(at(model, "DV1"), model.dv1[i]);
    }
}

// The inputs a client may write, read off the step; everything else is computed.
TEST(PlantIntegratingWrites, NonFiniteWritesToEveryInputAreRefusedAndTheOutputsStayFinite) {
    const std::vector<std::string> inputs{
        "MV1",      "DV1",     "SP1",    "MV1_HI", "MV1_LO", "SET_CV_STD", "SET_DV_RANDOM",
        "OPEN_MV1", "PID_MV1", "PID_KP", "PID_TI", "PID_TD", "PID_N",      "BK1",
        "BK2",      "BK3",     "BK4",    "BK5",    "BK6",    "BK7",        "BK8"};
    SISOSim model;
    EXPECT_EQ(model.get_writable_tags(), inputs);
    write_refusal_support::expect_non_finite_writes_refused(model, inputs);
}

}  // namespace
