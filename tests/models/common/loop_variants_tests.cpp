#include <gtest/gtest.h>

#include "models/loop_variants.hpp"

namespace {

ctlkit::TransferFunction lag(double gain, double tau, double delay) {
    return {.num_s = {0, gain}, .den_s = {tau, 1}, .iodelay_s = delay};
}

TEST(RenameLoopVariant, RenamesCvAndMvKeysAndKeepsDvAndEntries) {
    const ctlkit::PlantTable base{
        {"CV1", {{"MV1", lag(3.8, 30, 17)}, {"DV1", lag(1.2, 20, 5)}}},
        {"CV2", {{"MV2", lag(0.5, 10, 0)}}},
    };
    for (const char* prefix : {"OPEN_", "PID_"}) {
        const ctlkit::PlantTable renamed = models::rename_loop_variant(base, prefix);
        const std::string p(prefix);
        ASSERT_EQ(renamed.size(), 2u);
        EXPECT_EQ(renamed[0].output, p + "CV1");
        EXPECT_EQ(renamed[0].paths[0].input, p + "MV1");
        EXPECT_EQ(renamed[0].paths[1].input, "DV1");
        EXPECT_EQ(renamed[0].paths[0].tf.num_s, base[0].paths[0].tf.num_s);
        EXPECT_EQ(renamed[0].paths[1].tf.iodelay_s, 5.0);
        EXPECT_EQ(renamed[1].output, p + "CV2");
        EXPECT_EQ(renamed[1].paths[0].input, p + "MV2");
    }
}

TEST(RenameLoopVariant, LoopLetterSuffixesSurvive) {
    const ctlkit::PlantTable base{{"CV1_A", {{"MV1_A", lag(1, 1, 0)}, {"DV1_A", lag(1, 1, 0)}}}};
    const ctlkit::PlantTable renamed = models::rename_loop_variant(base, "PID_");
    EXPECT_EQ(renamed[0].output, "PID_CV1_A");
    EXPECT_EQ(renamed[0].paths[0].input, "PID_MV1_A");
    EXPECT_EQ(renamed[0].paths[1].input, "DV1_A");
}

TEST(PrefixedCopy, MvKeysFirstThenCvKeysDvNone) {
    const ctlkit::DataMap process{{"CV1", 31}, {"MV1", 29}, {"DV1", 33}, {"MV2", 5}, {"CV2", 7}};
    const ctlkit::DataMap copy = models::prefixed_copy(process, "OPEN_");
    EXPECT_EQ(copy.tags(),
              (std::vector<std::string>{"OPEN_MV1", "OPEN_MV2", "OPEN_CV1", "OPEN_CV2"}));
    EXPECT_EQ(copy.at("OPEN_MV1"), 29);
    EXPECT_EQ(copy.at("OPEN_CV2"), 7);
}

}  // namespace
