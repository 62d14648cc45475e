#pragma once
// The check every plant program's tests run over its input tags: a value that is not a finite
// number, written through the path the gateway task uses before a step, is refused with one line
// naming the tag, the tag keeps its value, and everything the model publishes stays finite over
// the next steps.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ctlkit/simulink.hpp"

namespace write_refusal_support {

inline void expect_non_finite_writes_refused(ctlkit::Simulink& model,
                                             const std::vector<std::string>& inputs,
                                             int steps_after_each = 30) {
    const double values[] = {std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity()};
    for (const auto& tag : inputs) {
        for (const double value : values) {
            const double before = model.get_data().at(tag);
            const auto refused = model.merge_writes({{tag, value}});
            ASSERT_EQ(refused.size(), 1u) << value << " to " << tag << " was not refused";
            EXPECT_NE(refused[0].find(" " + tag + ":"), std::string::npos) << refused[0];
            EXPECT_EQ(model.get_data().at(tag), before) << tag << " lost its value";
            for (int k = 0; k < steps_after_each; ++k) {
                model.step();
            }
            for (const auto& entry : model.get_data()) {
                ASSERT_TRUE(std::isfinite(entry.value))
                    << entry.tag << " is " << entry.value << " after writing " << value << " to "
                    << tag;
            }
        }
    }
}

}  // namespace write_refusal_support
