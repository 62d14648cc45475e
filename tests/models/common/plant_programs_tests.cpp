// What the plant programs built on the shared parts promise alike: the tags they publish, in
// order, with their initial values, and the single-loop programs' sequences.
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "SISO/siso.hpp"
#include "fractionator/fractionator.hpp"
#include "models/numeric.hpp"
#include "models/single_loop.hpp"
#include "plant_coupled/plant_coupled.hpp"
#include "plant_integrating/plant_integrating.hpp"
#include "plant_test_support.hpp"

namespace {

using plant_test_support::TagTable;

// Every table ends in the step count and the eight spare tags, all 0.
TagTable ending_in_run_count_and_spares(TagTable head) {
    // The head is taken by value, so the caller's list is extended in place and returned. It adds
    // nine entries after whatever the head holds, in a fixed order: RunCount, then BK1 to BK8. For
    // SISO, the 21 listed tags plus these nine give the 30 in its case.
    head.insert(head.end(), {{"RunCount", 0},
                             {"BK1", 0},
                             {"BK2", 0},
                             {"BK3", 0},
                             {"BK4", 0},
                             {"BK5", 0},
                             {"BK6", 0},
                             {"BK7", 0},
                             {"BK8", 0}});
    return head;
}

// One row per program. It holds a reference to the program's initial table rather than a copy,
// together with the full expected table and the count that table must have.
struct TagOrderCase {
    std::string_view program;
    const ctlkit::DataMap& sim_ini_dict;
    std::size_t tag_count;  // guards the expected table itself against a lost or doubled line
    TagTable expected;
};

// The order is what the gateway publishes and clients browse, so it is checked tag by tag.
TEST(PlantProgramTables, InitialTagTableHoldsEveryTagInOrder) {
    // Each tag_count is the head's length plus the nine appended entries. For SISO that is 21 + 9
    // = 30, for plant_integrating 19 + 9 = 28, for fractionator 38 + 9 = 47 and for plant_coupled
    // 22 + 9 = 31.
    const std::vector<TagOrderCase> cases{
        {"SISO", siso::tables().sim_ini_dict, 30,
         ending_in_run_count_and_spares({{"MV1", 29},
                                         {"CV1", 31},
                                         {"DV1", 33},
                                         {"MV1_HI", 100},
                                         {"MV1_LO", 0},
                                         {"SP1", 31},
                                         {"CV1_HI", 35},
                                         {"CV1_LO", 25},
                                         {"SET_CV1_STD", 0},
                                         {"SET_DV1_RANDOM", 0},
                                         {"OPEN_MV1", 29},
                                         {"OPEN_CV1", 31},
                                         {"PID_MV1", 29},
                                         {"PID_CV1", 31},
                                         {"PID_KP", 0.2},
                                         {"PID_TI", 28},
                                         {"PID_TD", 0},
                                         {"PID_N", 10},
                                         {"CV1std_10min", 0},
                                         {"OPEN_CV1std_10min", 0},
                                         {"PID_CV1std_10min", 0}})},
        {"plant_integrating", plant_integrating::tables().sim_ini_dict, 28,
         ending_in_run_count_and_spares({{"MV1", 29},
                                         {"CV1", 51},
                                         {"DV1", 33},
                                         {"SP1", 51},
                                         {"MV1_HI", 100},
                                         {"MV1_LO", 0},
                                         {"SET_CV_STD", 0},
                                         {"SET_DV_RANDOM", 0},
                                         {"OPEN_MV1", 29},
                                         {"OPEN_CV1", 51},
                                         {"PID_MV1", 29},
                                         {"PID_CV1", 51},
                                         {"PID_KP", 0.2},
                                         {"PID_TI", 150},
                                         {"PID_TD", 20},
                                         {"PID_N", 100},
                                         {"CV1std_10min", 0},
                                         {"OPEN_CV1std_10min", 0},
                                         {"PID_CV1std_10min", 0}})},
        {"fractionator", fractionator::tables().sim_ini_dict, 47,
         ending_in_run_count_and_spares({{"MV1", 15},
                                         {"MV2", 20},
                                         {"MV3", 35},
                                         {"DV1", 10},
                                         {"DV2", 10},
                                         {"CV1", 31},
                                         {"CV2", 32},
                                         {"CV3", 33},
                                         {"CV4", 34},
                                         {"CV5", 35},
                                         {"CV6", 36},
                                         {"CV7", 37},
                                         {"SET_CV_STD", 1},
                                         {"SET_DV_RANDOM", 1},
                                         {"OPEN_MV1", 15},
                                         {"OPEN_MV2", 20},
                                         {"OPEN_MV3", 35},
                                         {"OPEN_CV1", 31},
                                         {"OPEN_CV2", 32},
                                         {"OPEN_CV3", 33},
                                         {"OPEN_CV4", 34},
                                         {"OPEN_CV5", 35},
                                         {"OPEN_CV6", 36},
                                         {"OPEN_CV7", 37},
                                         {"CV1std_10min", 0},
                                         {"CV2std_10min", 0},
                                         {"CV3std_10min", 0},
                                         {"CV4std_10min", 0},
                                         {"CV5std_10min", 0},
                                         {"CV6std_10min", 0},
                                         {"CV7std_10min", 0},
                                         {"OPEN_CV1std_10min", 0},
                                         {"OPEN_CV2std_10min", 0},
                                         {"OPEN_CV3std_10min", 0},
                                         {"OPEN_CV4std_10min", 0},
                                         {"OPEN_CV5std_10min", 0},
                                         {"OPEN_CV6std_10min", 0},
                                         {"OPEN_CV7std_10min", 0}})},
        {"plant_coupled", plant_coupled::tables().sim_ini_dict, 31,
         ending_in_run_count_and_spares({{"MV1", 35},
                                         {"MV2", 40},
                                         {"DV1", 33},
                                         {"CV1", 41},
                                         {"CV2", 42},
                                         {"CV3", 43},
                                         {"SET_CV_STD", 0},
                                         {"SET_DV_RANDOM", 0},
                                         {"OPEN_MV1", 35},
                                         {"OPEN_MV2", 40},
                                         {"OPEN_CV1", 41},
                                         {"OPEN_CV2", 42},
                                         {"OPEN_CV3", 43},
                                         {"CV1std_10min", 0},
                                         {"CV2std_10min", 0},
                                         {"CV3std_10min", 0},
                                         {"OPEN_CV1std_10min", 0},
                                         {"OPEN_CV2std_10min", 0},
                                         {"OPEN_CV3std_10min", 0},
                                         {"SP1", 41},
                                         {"SP2", 42},
                                         {"SP3", 43}})},
    };
    // SCOPED_TRACE puts the program's name on every failure raised inside expect_tag_table, which
    // reports only a position or a tag.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        // This is an ASSERT inside a loop in the test body, so a miscounted expected table ends
        // the whole test. The programs after it are then not checked at all.
        ASSERT_EQ(c.expected.size(), c.tag_count);
        // It first asserts that both tables have the same size. It then compares each key and
        // value by exact equality at the same position, so a correct tag at the wrong place still
        // fails.
        plant_test_support::expect_tag_table(c.sim_ini_dict, c.expected);
    }
}

// The test parameter. make builds a fresh model for each run, so the sequences read in the test
// are those the model holds right after construction.
struct SingleLoopProgram {
    std::string_view program;
    std::function<std::unique_ptr<models::SingleLoopSim>()> make;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print the parameter in failure
// messages. Without it, the struct would be printed as raw bytes.
void PrintTo(const SingleLoopProgram& p, std::ostream* os) {
    *os << p.program;
}

// The fixture adds nothing and only fixes the parameter type for TEST_P.
class SingleLoopSequences : public testing::TestWithParam<SingleLoopProgram> {};

// Each program seeds its generator once (SISO with 3, plant_integrating with 2), then draws three
// batches in order: the noise, the slow and the fast disturbance component.
TEST_P(SingleLoopSequences, FollowTheSeedAndTheDrawOrder) {
    // No step is taken, so v1 and dv1 are read exactly as the constructor left them.
    const auto model = GetParam().make();
    // The strings "v1" and "dv1" together with the program name select the golden row.
    // expect_golden fails if no row matches, and it checks only the sampled golden_positions, each
    // within 1e-12.
    plant_test_support::expect_golden(GetParam().program, "v1", model->v1);
    plant_test_support::expect_golden(GetParam().program, "dv1", model->dv1);
    // These tolerances of 1e-12 can hold only if the sequence is scaled to exactly these moments.
    // A plain run of random draws of finite length would miss mean 0 and population deviation 1 by
    // far more.
    EXPECT_NEAR(models::mean(model->v1), 0.0, 1e-12);
    EXPECT_NEAR(models::pstd(model->v1), 1.0, 1e-12);
    // The disturbance sequence centres on 33, which is the DV1 initial value both single-loop
    // tables list. Its population deviation is held at 1 like the noise.
    EXPECT_NEAR(models::mean(model->dv1), 33.0, 1e-12);
    EXPECT_NEAR(models::pstd(model->dv1), 1.0, 1e-12);
}

// Two instances run the same test, one per program. The name generator turns each into a readable
// suffix such as FollowTheSeedAndTheDrawOrder/SISO. GoogleTest accepts such names only if they are
// unique and made of letters, digits and underscores, which both program names are.
INSTANTIATE_TEST_SUITE_P(
    Programs, SingleLoopSequences,
    testing::Values(SingleLoopProgram{"SISO", [] { return std::make_unique<siso::SISOSim>(); }},
                    SingleLoopProgram{
                        "plant_integrating",
                        [] { return std::make_unique<plant_integrating::SISOSim>(); }}),
    [](const testing::TestParamInfo<SingleLoopProgram>& info) {
        // The string_view is copied into a std::string because the name generator must return one.
        return std::string(info.param.program);
    });

}  // namespace
