#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "models/normal_source.hpp"

namespace {

struct Reference {
    std::uint32_t seed;
    std::vector<double> first;
};

TEST(NormalSource, FirstDeviatesMatchReferenceToTheLastBit) {
    const std::vector<Reference> references{
        {3,
         {1.7886284734303186, 0.43650985051198943, 0.09649746807200862, -1.8634927033644908,
          -0.27738820251439905}},
        {1, {1.6243453636632417, -0.6117564136500754, -0.5281717522634557}},
        {285891, {-1.1376430166458709, -1.2257774991960768, 0.7983804050778137}},
    };
    for (const Reference& reference : references) {
        models::NormalSource source(reference.seed);
        EXPECT_EQ(source.batch(reference.first.size()), reference.first)
            << "seed " << reference.seed;
    }
}

TEST(NormalSource, HundredThousandthDeviateOfSeedThree) {
    models::NormalSource source(3);
    EXPECT_EQ(source.batch(100000).back(), -0.2877215101816428);
}

TEST(NormalSource, KeptDeviateCarriesAcrossBatches) {
    // Odd batch sizes split pairs; the sequence must not notice.
    models::NormalSource whole(7);
    models::NormalSource split(7);
    const std::vector<double> expected = whole.batch(10);
    std::vector<double> pieces = split.batch(3);
    for (double d : split.batch(5)) {
        pieces.push_back(d);
    }
    pieces.push_back(split.next());
    pieces.push_back(split.next());
    EXPECT_EQ(pieces, expected);
}

// Batches are drawn a generator block at a time. However their sizes fall against the blocks
// (624 draws, at most 156 pairs), and mixed with single draws, they give the single draws' values.
TEST(NormalSource, BatchesOfAnySizeEqualSingleDraws) {
    constexpr std::size_t total = 20000;
    models::NormalSource single(285891);
    std::vector<double> expected;
    while (expected.size() < total) {
        expected.push_back(single.next());
    }
    models::NormalSource mixed(285891);
    std::vector<double> drawn;
    const std::size_t sizes[] = {1, 2, 155, 156, 157, 0, 311, 312, 313, 1000, 3, 4999};
    for (std::size_t k = 0; drawn.size() < total; ++k) {
        const std::size_t size = std::min(sizes[k % std::size(sizes)], total - drawn.size());
        for (double d : mixed.batch(size)) {
            drawn.push_back(d);
        }
        if (k % 3 == 0 && drawn.size() < total) {
            drawn.push_back(mixed.next());
        }
    }
    EXPECT_EQ(drawn, expected);
}

}  // namespace

// A source restored from a saved state goes on with the very deviates the saved one gives next,
// wherever the save fell: before any draw, with a deviate kept, mid-block, at a block's end.
TEST(NormalSource, RestoredSourceContinuesTheSequence) {
    for (const std::size_t drawn :
         {std::size_t{0}, std::size_t{1}, std::size_t{155}, std::size_t{156}, std::size_t{1000}}) {
        models::NormalSource source(11);
        source.batch(drawn);
        const models::NormalSource::State saved = source.save_state();
        const std::vector<double> expected = source.batch(777);

        models::NormalSource restored(99);
        restored.load_state(saved);
        EXPECT_EQ(restored.batch(777), expected) << "saved after " << drawn << " deviates";
    }
}

TEST(NormalSource, StateOfAnotherShapeIsRefused) {
    models::NormalSource source(11);
    const std::vector<double> expected = models::NormalSource(11).batch(5);
    models::NormalSource::State state = source.save_state();
    state.engine.words.pop_back();
    EXPECT_THROW(source.load_state(state), std::invalid_argument);
    state = source.save_state();
    state.engine.next = models::MersenneTwister::state_size + 1;
    EXPECT_THROW(source.load_state(state), std::invalid_argument);
    EXPECT_EQ(source.batch(5), expected) << "a refused state changed the source";
}
