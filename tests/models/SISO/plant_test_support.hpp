#pragma once
// Checks the plant-program tests share: an initial tag table against its expected tags and
// values in order, and the normalisation a test applies to rebuild a sequence by hand.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "ctlkit/data_map.hpp"
#include "models/numeric.hpp"

namespace plant_test_support {

using TagTable = std::vector<std::pair<std::string, double>>;

inline void expect_tag_table(const ctlkit::DataMap& table, const TagTable& expected) {
    ASSERT_EQ(table.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(table.key_at(i), expected[i].first) << "position " << i;
        EXPECT_EQ(table.value_at(i), expected[i].second) << expected[i].first;
    }
}

// x minus its mean, divided by the population standard deviation of the mean-free values.
inline std::vector<double> centred_unit(std::vector<double> x) {
    const double m = models::mean(x);
    for (auto& value : x) {
        value -= m;
    }
    const double sigma = models::pstd(x);
    for (auto& value : x) {
        value /= sigma;
    }
    return x;
}

// Every element within tolerance; reports the first that is not, instead of 100000 lines.
inline void expect_sequence_near(const std::vector<double>& actual,
                                 const std::vector<double>& expected, double tolerance,
                                 const std::string& name) {
    ASSERT_EQ(actual.size(), expected.size()) << name;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_NEAR(actual[i], expected[i], tolerance) << name << " at " << i;
    }
}

}  // namespace plant_test_support
