#include <gtest/gtest.h>

#include <random>

#include "models/mersenne_twister.hpp"

namespace {

// The reference seeding is std::mt19937's; the block generator must give the same numbers,
// across many refills, for seeds with all kinds of bit patterns.
TEST(MersenneTwister, SameSequenceAsTheStandardEngine) {
    for (std::uint32_t seed : {0u, 1u, 3u, 285891u, 5489u, 0xffffffffu}) {
        std::mt19937 standard(seed);
        models::MersenneTwister block(seed);
        for (int i = 0; i < 100000; ++i) {
            ASSERT_EQ(block(), standard()) << "seed " << seed << " draw " << i;
        }
    }
}

}  // namespace
