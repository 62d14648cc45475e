#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "models/numeric.hpp"
#include "models/statistics_window.hpp"

namespace {

TEST(StatisticsWindow, OneValueGivesZero) {
    models::StatisticsWindow window;
    EXPECT_EQ(window.capacity(), 600u);
    EXPECT_EQ(window.pstd(), 0.0);
    window.append(31.0);
    EXPECT_EQ(window.size(), 1u);
    EXPECT_EQ(window.pstd(), 0.0);
    window.append(33.0);
    EXPECT_DOUBLE_EQ(window.pstd(), 1.0);
}

TEST(StatisticsWindow, FullWindowDropsTheOldest) {
    models::StatisticsWindow window(600);
    std::vector<double> all;
    for (int i = 0; i < 1000; ++i) {
        const double value = std::sin(0.1 * i) * (1 + i % 7);
        all.push_back(value);
        window.append(value);
        const std::size_t held = std::min<std::size_t>(all.size(), 600);
        ASSERT_EQ(window.size(), held);
        const std::span<const double> newest(all.data() + all.size() - held, held);
        ASSERT_NEAR(window.pstd(), models::pstd(newest), 1e-14) << "after " << i + 1 << " values";
    }
}

TEST(StatisticsWindow, SmallCapacityKeepsOnlyTheNewest) {
    models::StatisticsWindow window(2);
    for (double v : {100.0, 1.0, 3.0}) {
        window.append(v);
    }
    EXPECT_EQ(window.size(), 2u);
    EXPECT_DOUBLE_EQ(window.pstd(), 1.0);
}

}  // namespace
