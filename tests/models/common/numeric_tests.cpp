#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <utility>
#include <vector>

#include "models/numeric.hpp"

namespace {

using Vec = std::vector<double>;

TEST(Lfilter, DividesThroughByLeadingDenominatorCoefficient) {
    const Vec impulse{1, 0, 0, 0, 0};
    EXPECT_EQ(models::lfilter(Vec{1, .5}, Vec{2, -1}, impulse),
              (Vec{0.5, 0.5, 0.25, 0.125, 0.0625}));
}

TEST(Lfilter, AnyLengthsOfNumeratorAndDenominator) {
    const Vec x{1, 2, 3, 4};
    // Pure FIR: a moving sum of two.
    EXPECT_EQ(models::lfilter(Vec{1, 1}, Vec{1}, x), (Vec{1, 3, 5, 7}));
    // Longer denominator than numerator: y[n] = x[n] + 0.5 y[n-2].
    EXPECT_EQ(models::lfilter(Vec{1}, Vec{1, 0, -0.5}, x), (Vec{1, 2, 3.5, 5}));
    // Second-order numerator, first-order denominator: y[n] = x[n] - x[n-2] + y[n-1].
    EXPECT_EQ(models::lfilter(Vec{1, 0, -1}, Vec{1, -1}, x), (Vec{1, 3, 5, 7}));
    EXPECT_TRUE(models::lfilter(Vec{1}, Vec{1}, Vec{}).empty());
}

// Filtering a sequence in its own storage reads each sample before overwriting it: every order
// (the fixed-size ones and the general one) gives the same as filtering into a fresh buffer.
TEST(Lfilter, InPlaceEqualsCopyForEveryOrder) {
    const Vec x{1, -2, 0.5, 3, -1, 0.25, 2, -0.75};
    const std::vector<std::pair<Vec, Vec>> filters{
        {{2}, {4}},
        {{1, 0.7}, {1, -0.9}},
        {{1, -0.5, 0.7}, {1, -1.9, 0.9}},
        {{0.5, 0.1, 0.2, 0.3}, {2, -0.5, 0.25, -0.1}},
        {{1}, {1, -0.2, 0.1, -0.05, 0.01, 0.3}},
    };
    for (const auto& [b, a] : filters) {
        EXPECT_EQ(models::lfilter(b, a, Vec(x)), models::lfilter(b, a, x)) << "order " << a.size();
    }
}

TEST(Lfilter, RejectsZeroLeadingDenominatorAndEmptyCoefficients) {
    EXPECT_THROW(models::lfilter(Vec{1}, Vec{0, 1}, Vec{1}), std::invalid_argument);
    EXPECT_THROW(models::lfilter(Vec{1}, Vec{}, Vec{1}), std::invalid_argument);
    EXPECT_THROW(models::lfilter(Vec{}, Vec{1}, Vec{1}), std::invalid_argument);
    const Vec x{1};
    EXPECT_THROW(models::lfilter(Vec{1}, Vec{0, 1}, x), std::invalid_argument);
}

TEST(Polymul, ConvolvesHighestPowerFirst) {
    // (s + 1)(s - 1) = s^2 - 1; (1 - 0.9 z)(1 - 0.5 z) as used for noise colouring.
    EXPECT_EQ(models::polymul(Vec{1, 1}, Vec{1, -1}), (Vec{1, 0, -1}));
    EXPECT_EQ(models::polymul(Vec{1, -0.9}, Vec{1, -0.5}), (Vec{1, -1.4, 0.45}));
    EXPECT_EQ(models::polymul(Vec{2}, Vec{1, 2, 3}), (Vec{2, 4, 6}));
}

TEST(MeanAndPstd, PopulationDivisor) {
    const Vec x{2, 4, 4, 4, 5, 5, 7, 9};
    EXPECT_DOUBLE_EQ(models::mean(x), 5.0);
    EXPECT_DOUBLE_EQ(models::pstd(x), 2.0);
    EXPECT_EQ(models::pstd(Vec{3.5}), 0.0);
    EXPECT_THROW(models::mean(Vec{}), std::invalid_argument);
    EXPECT_THROW(models::pstd(Vec{}), std::invalid_argument);
}

TEST(MeanAndPstd, NoCancellationOnLargeOffset) {
    // A small spread on a large level (both exactly representable): a one-pass sum of squares
    // would lose most digits here.
    const double spread = 0.0009765625;
    Vec x;
    for (int i = 0; i < 600; ++i) {
        x.push_back(1e6 + (i % 2 == 0 ? spread : -spread));
    }
    EXPECT_EQ(models::mean(x), 1e6);
    EXPECT_EQ(models::pstd(x), spread);
}

TEST(Linspace, BothEndsIncluded) {
    EXPECT_EQ(models::linspace(60, 140, 5), (Vec{60, 80, 100, 120, 140}));
    EXPECT_EQ(models::linspace(0, 1, 3), (Vec{0, 0.5, 1}));
    EXPECT_EQ(models::linspace(0.1, 0.7, 7).back(), 0.7);
    EXPECT_EQ(models::linspace(4, 9, 1), (Vec{4}));
    EXPECT_TRUE(models::linspace(4, 9, 0).empty());
}

}  // namespace
