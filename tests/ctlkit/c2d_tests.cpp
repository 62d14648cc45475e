#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string>

#include "ctlkit/c2d.hpp"
#include "sim_fixture.hpp"

namespace {

using Vec = std::vector<double>;
using ctlkit_test::step_response;
using ctlkit_test::tf;

TEST(C2d, FirstOrderWithWholeDelay) {
    const ctlkit::DiscreteTf d = ctlkit::c2d({2.0}, {30, 1}, 15, 1, "zoh");
    ASSERT_EQ(d.num.size(), 17u);
    for (std::size_t i = 0; i < 16; ++i) {
        EXPECT_EQ(d.num[i], 0.0) << i;
    }
    const double pole = std::exp(-1.0 / 30);
    EXPECT_NEAR(d.num[16], 2 * (1 - pole), 1e-15);
    ASSERT_EQ(d.den.size(), 2u);
    EXPECT_EQ(d.den[0], 1.0);
    EXPECT_NEAR(d.den[1], -pole, 1e-15);
}

// y[k] = sum b[i] u[k-i] - sum a[i] y[k-i] for a unit step u[k] = 1, k >= 0.
Vec difference_equation_step(const ctlkit::DiscreteTf& d, int samples) {
    Vec y(samples, 0.0);
    for (int k = 0; k < samples; ++k) {
        double v = 0.0;
        for (std::size_t i = 0; i < d.num.size() && static_cast<int>(i) <= k; ++i) {
            v += d.num[i];
        }
        for (std::size_t i = 1; i < d.den.size() && static_cast<int>(i) <= k; ++i) {
            v -= d.den[i] * y[k - i];
        }
        y[k] = v;
    }
    return y;
}

struct Case {
    const char* name;
    ctlkit::TransferFunction path;
    double Ts;
};

// The difference equation and the state-space simulator are two routes to the same exact
// samples, whole or fractional delay, proper or biproper, integrating or not. Both must keep the
// continuous gain.
TEST(C2d, AgreesWithTheSimulatorAtEverySample) {
    const std::vector<Case> cases{
        {"first order, fractional delay", tf({0, 3.8}, {30, 1}, 17.5), 1.0},
        {"second order", tf({0.254, 1.8198}, {1, 0.3567, 0.2426}), 1.0},
        {"second order, delay 2.3, Ts 0.5", tf({0.254, 1.8198}, {1, 0.3567, 0.2426}, 2.3), 0.5},
        {"biproper lead-lag, fractional delay", tf({2, 1}, {1, 1}, 1.25), 0.5},
        {"third order", tf({1}, {6, 11, 6, 1}, 4), 1.0},
        {"fourth order", tf({1, 2}, {1, 4, 6, 4, 1}, 0.7), 0.3},
        {"integrating", tf({0.05}, {10, 1, 0}, 3), 1.0},
    };
    for (const Case& c : cases) {
        const ctlkit::DiscreteTf d =
            ctlkit::c2d(c.path.num_s, c.path.den_s, c.path.iodelay_s, c.Ts, "zoh");
        const Vec sampled = difference_equation_step(d, 60);
        const Vec simulated = step_response(c.path, c.Ts, 59);
        for (int m = 1; m < 60; ++m) {
            ASSERT_NEAR(sampled[m], simulated[m], 1e-12 * (1 + std::abs(simulated[m])))
                << c.name << " m=" << m;
        }
        if (c.path.den_s.back() != 0.0) {
            const double discrete_gain = std::accumulate(d.num.begin(), d.num.end(), 0.0) /
                                         std::accumulate(d.den.begin(), d.den.end(), 0.0);
            EXPECT_NEAR(discrete_gain, c.path.num_s.back() / c.path.den_s.back(), 1e-9) << c.name;
        }
    }
}

TEST(C2d, ErrorsSayWhichArgument) {
    struct Bad {
        Vec num, den;
        double delay, Ts;
        const char* method;
        const char* says;
    };
    const std::vector<Bad> bad{
        {{1}, {1, 1}, 0, 1, "tustin", "method \"tustin\""},
        {{}, {1, 1}, 0, 1, "zoh", "num is empty"},
        {{1}, {}, 0, 1, "zoh", "den is empty"},
        {{1}, {0, 0}, 0, 1, "zoh", "den has no non-zero coefficient"},
        {{1, 0, 0}, {0, 1, 1}, 0, 1, "zoh", "improper"},
        {{1}, {1, 1}, -0.5, 1, "zoh", "delay"},
        {{1}, {1, 1}, 0, 0, "zoh", "Ts"},
        {{1}, {1, 1}, 0, -1, "zoh", "Ts"},
        {{NAN}, {1, 1}, 0, 1, "zoh", "num has a coefficient that is not finite"},
    };
    for (const Bad& b : bad) {
        try {
            (void)ctlkit::c2d(b.num, b.den, b.delay, b.Ts, b.method);
            ADD_FAILURE() << "no exception for " << b.says;
        } catch (const std::invalid_argument& error) {
            EXPECT_NE(std::string(error.what()).find(b.says), std::string::npos)
                << error.what() << " should say " << b.says;
        }
    }
}

TEST(C2d, DelayCloseToWholePeriodsIsWhole) {
    // 0.3 / 0.1 is not exactly 3 in binary; the result must still be three whole samples.
    const ctlkit::DiscreteTf d = ctlkit::c2d({1}, {1, 1}, 0.3, 0.1, "zoh");
    EXPECT_EQ(d.num.size(), 5u);
}

}  // namespace
