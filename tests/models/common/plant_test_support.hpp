#pragma once
// What the plant-program tests share: reading a tag and running steps, an initial tag table
// checked against its expected tags and values in order, and a sequence checked against its
// golden samples.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ctlkit/data_map.hpp"
#include "ctlkit/simulink.hpp"
#include "golden/golden_sequences.hpp"

namespace plant_test_support {

inline double at(const ctlkit::Simulink& model, std::string_view tag) {
    return model.get_data().at(tag);
}

inline void steps(ctlkit::Simulink& model, int n) {
    for (int i = 0; i < n; ++i) {
        model.step();
    }
}

using TagTable = std::vector<std::pair<std::string, double>>;

inline void expect_tag_table(const ctlkit::DataMap& table, const TagTable& expected) {
    ASSERT_EQ(table.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(table.key_at(i), expected[i].first) << "position " << i;
        EXPECT_EQ(table.value_at(i), expected[i].second) << expected[i].first;
    }
}

// The sequence matches the golden samples computed independently for (program, sequence).
inline void expect_golden(std::string_view program, std::string_view sequence,
                          const std::vector<double>& values) {
    for (const auto& golden : golden_sequences) {
        if (golden.program != program || golden.sequence != sequence) {
            continue;
        }
        for (std::size_t k = 0; k < golden_positions.size(); ++k) {
            const std::size_t i = golden_positions[k];
            ASSERT_LT(i, values.size()) << program << " " << sequence;
            EXPECT_NEAR(values[i], golden.samples[k], 1e-12)
                << program << " " << sequence << " at " << i;
        }
        return;
    }
    FAIL() << "no golden samples for " << program << " " << sequence;
}

}  // namespace plant_test_support
