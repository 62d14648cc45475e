#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "ctlkit/pid.hpp"

namespace {

struct Sample {
    double SP, PV, expected;
};

// Each call feeds the previous output back as TV, as the models do.
void expect_samples(ctlkit::PID& pid, const std::vector<Sample>& samples, double TV) {
    int call = 0;
    for (const Sample& s : samples) {
        ++call;
        TV = pid.run(1, s.SP, s.PV, TV);
        EXPECT_NEAR(TV, s.expected, 1e-14) << "call " << call;
    }
}

TEST(PID, HandComputedSamples) {
    // PI, KP 0.5, TI 10, TS 1: the first call has only integral action.
    ctlkit::PID pi(1.0);
    pi.setPIDParam(0.5, 10, 0, 10);
    pi.setOPHighLowLimit(100, -100);
    expect_samples(pi,
                   {{1, 0, 0.05},                           // 0.5·0.1·1
                    {1, 0.2, 0.05 + 0.5 * (-0.2 + 0.08)},   // -0.01
                    {2, 0.2, -0.01 + 0.5 * (1.0 + 0.18)}},  // set-point step: proportional kick
                   0.0);

    // PID, TD 2, N 4 (filter 0.5), TS 1: D = (0.5·D_prev − 0.5·2·ΔPV) / 1.5, on the measurement.
    ctlkit::PID pid(1.0);
    pid.setPIDParam(0.5, 10, 2, 4);
    pid.setOPHighLowLimit(100, -100);
    const double d2 = -1.0 * 0.2 / 1.5;
    const double d3 = 0.5 * d2 / 1.5;
    expect_samples(pid,
                   {{1, 0, 0.05},
                    {1, 0.2, 0.05 + 0.5 * (-0.2 + 0.08) + d2},
                    {1, 0.2, 0.05 + 0.5 * (-0.2 + 0.08) + d2 + 0.5 * 0.08 + (d3 - d2)}},
                   0.0);
}

TEST(PID, FirstCallHasNoProportionalOrDerivativeKick) {
    ctlkit::PID pid(1.0);
    pid.setPIDParam(5, 100, 10, 10);
    // A large error on the first call moves the output only by KP·TS/TI·e = 5·0.01·20 = 1.
    EXPECT_DOUBLE_EQ(pid.run(1, 51, 31, 29), 30.0);
}

TEST(PID, ClampsWhenTheLimitsMove) {
    ctlkit::PID pid(1.0);
    pid.setPIDParam(0.2, 28, 0, 10);
    pid.setOPHighLowLimit(100, 0);
    double TV = pid.run(1, 31, 31, 29);
    EXPECT_EQ(TV, 29);
    pid.setOPHighLowLimit(20, 10);  // the current output is above the new high limit
    TV = pid.run(1, 31, 31, TV);
    EXPECT_EQ(TV, 20);
    pid.setOPHighLowLimit(60, 40);  // now below the new low limit
    EXPECT_EQ(pid.run(1, 31, 31, TV), 40);
    pid.setOPHighLowLimit(10, 50);  // high below low: high wins
    EXPECT_EQ(pid.run(1, 31, 31, 45), 10);
    EXPECT_EQ(pid.run(0, 31, 31, 45), 10);
}

TEST(PID, TracksAnOutsideOverwrite) {
    ctlkit::PID pid(1.0);
    pid.setPIDParam(0.5, 10, 0, 10);
    double TV = pid.run(1, 1, 0, 0);
    TV = pid.run(1, 1, 0, TV);
    // The operator sets the output to 70; the controller continues from there.
    EXPECT_DOUBLE_EQ(pid.run(1, 1, 0, 70), 70 + 0.05);
}

TEST(PID, DoesNotWindUp) {
    ctlkit::PID pid(1.0);
    pid.setPIDParam(0.1, 5, 0, 10);
    pid.setOPHighLowLimit(100, 0);
    double TV = 50;
    for (int i = 0; i < 1000; ++i) {
        TV = pid.run(1, 100, 0, TV);  // unreachable set point
    }
    EXPECT_EQ(TV, 100);
    // The error changes sign: the output leaves the limit at once.
    TV = pid.run(1, 5, 10, TV);
    EXPECT_DOUBLE_EQ(TV, 100 + 0.1 * ((-5 - 100) + 0.2 * -5));
}

TEST(PID, ManualModeReturnsTrackingValueAndReturnsBumplessly) {
    ctlkit::PID pid(1.0);
    pid.setPIDParam(2, 10, 5, 10);
    pid.setOPHighLowLimit(100, 0);
    EXPECT_DOUBLE_EQ(pid.run(1, 50, 40, 30), 30 + 2 * 0.1 * 10);
    EXPECT_EQ(pid.run(2, 50, 10, 42), 42);    // manual: the operator's value
    EXPECT_EQ(pid.run(0, 50, 20, 150), 100);  // clamped
    // Back to automatic with PV moved meanwhile: only integral action, no P or D kick.
    EXPECT_DOUBLE_EQ(pid.run(1, 50, 20, 60), 60 + 2 * 0.1 * 30);
}

TEST(PID, WithoutIntegralActionTheOutputHoldsAFixedBias) {
    for (double TI : {0.0, -5.0}) {
        ctlkit::PID pid(1.0);
        pid.setPIDParam(2, TI, 0, 10);
        pid.setOPHighLowLimit(100, 0);
        double TV = pid.run(1, 50, 50, 40);
        EXPECT_EQ(TV, 40) << TI;
        for (int i = 0; i < 20; ++i) {
            TV = pid.run(1, 50, 0, TV);  // 40 + 2·50 = 140: clamped for a while
            ASSERT_EQ(TV, 100);
        }
        TV = pid.run(1, 50, 45, TV);
        EXPECT_EQ(TV, 40 + 2 * 5) << "back on the bias, no drift from the clamped steps";
        EXPECT_EQ(pid.run(1, 50, 50, TV), 40);
        // An outside overwrite becomes the new bias.
        EXPECT_EQ(pid.run(1, 50, 50, 70), 70);
        EXPECT_EQ(pid.run(1, 50, 48, 70), 74);
    }
}

TEST(PID, SwitchingIntegralActionOffIsBumpless) {
    ctlkit::PID pid(1.0);
    pid.setPIDParam(1, 10, 0, 10);
    double TV = pid.run(1, 50, 45, 30);
    TV = pid.run(1, 50, 45, TV);
    pid.setPIDParam(1, 0, 0, 10);
    EXPECT_DOUBLE_EQ(pid.run(1, 50, 45, TV), TV);
}

TEST(PID, DegenerateTuningsStayFinite) {
    const double inf = std::numeric_limits<double>::infinity();
    for (double KP : {0.0, -1.0, 1.0}) {
        for (double TI : {0.0, -1.0, 1e-300, inf}) {
            for (double TD : {0.0, -1.0, 1.0}) {
                for (double N : {0.0, -1.0, 1e-300, 10.0}) {
                    ctlkit::PID pid(1.0);
                    pid.setPIDParam(KP, TI, TD, N);
                    pid.setOPHighLowLimit(100, 0);
                    double TV = 50;
                    for (int i = 0; i < 5; ++i) {
                        TV = pid.run(1, 60, 50 + i, TV);
                        ASSERT_TRUE(std::isfinite(TV)) << KP << " " << TI << " " << TD << " " << N;
                    }
                }
            }
        }
    }
    // No derivative action for TD = 0 or N <= 0: the same outputs as a PI.
    for (auto [TD, N] : {std::pair{0.0, 10.0}, {5.0, 0.0}, {5.0, -3.0}}) {
        ctlkit::PID with(1.0);
        ctlkit::PID pi(1.0);
        with.setPIDParam(1, 10, TD, N);
        pi.setPIDParam(1, 10, 0, 10);
        double a = 50, b = 50;
        for (int i = 0; i < 5; ++i) {
            a = with.run(1, 60, 50 + i * i, a);
            b = pi.run(1, 60, 50 + i * i, b);
            ASSERT_EQ(a, b) << TD << " " << N;
        }
    }
    EXPECT_THROW(ctlkit::PID(0.0), std::invalid_argument);
}

}  // namespace
