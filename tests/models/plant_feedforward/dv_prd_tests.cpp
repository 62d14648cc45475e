#include "plant_feedforward/dv_prd.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "models/normal_source.hpp"
#include "write_refusal_support.hpp"

namespace plant_feedforward {
namespace {

// Runs the step that sees the given count.
void step_at(DV_Prd& model, std::int64_t count) {
    model.set_task_count(count - 1);
    model.step();
}

TEST(PlantFeedforwardTables, DisturbancesFromTheSecondAndThirdSeededBatches) {
    models::NormalSource source(seed);
    source.batch(N);
    const std::vector<double> x2 = source.batch(N);
    const std::vector<double> x3 = source.batch(N);

    const DisturbanceTables& t = tables();
    ASSERT_EQ(t.v1.size(), N);
    ASSERT_EQ(t.dv1_part1.size(), N);
    ASSERT_EQ(t.dv0.size(), N);
    double y1 = 0.0, y2 = 0.0, x_prev = 0.0, z = 0.0;
    for (std::size_t n = 0; n < N; ++n) {
        const double y = x2[n] + 0.7 * x_prev + 1.9 * y1 - 0.9025 * y2;
        y2 = y1;
        y1 = y;
        x_prev = x2[n];
        z = x3[n] + 0.98 * z;
        ASSERT_EQ(t.v1[n], 0.0) << "v1[" << n << "]";
        ASSERT_NEAR(t.dv1_part1[n], 0.02 * y + 20.0, 1e-9) << "dv1_part1[" << n << "]";
        ASSERT_NEAR(t.dv0[n], 0.4 * z, 1e-9) << "dv0[" << n << "]";
        ASSERT_EQ(t.dv1[n], t.dv1_part1[n] + t.dv1_sim[n]) << "dv1[" << n << "]";
    }
}

TEST(PlantFeedforwardTables, InitialTagsInPublishingOrder) {
    const ctlkit::DataMap& ini = sim_ini_dict();
    const std::vector<std::string> expected{
        "MV1_A", "CV1_A",    "MV1_B", "CV1_B", "MV1_C", "CV1_C", "DV1", "DV0", "_DV1Sim", "v1",
        "SP1",   "RunCount", "BK1",   "BK2",   "BK3",   "BK4",   "BK5", "BK6", "BK7",     "BK8"};
    EXPECT_EQ(ini.tags(), expected);
    EXPECT_EQ(ini.at("MV1_B"), 15.0);
    EXPECT_EQ(ini.at("CV1_C"), 31.0);
    EXPECT_EQ(ini.at("DV1"), tables().dv1.front());
    EXPECT_EQ(ini.at("DV0"), tables().dv0.front());
    EXPECT_EQ(ini.at("_DV1Sim"), tables().dv1_sim.front());
    EXPECT_EQ(ini.at("v1"), 0.0);
    EXPECT_EQ(ini.at("SP1"), 31.0);
}

TEST(PlantFeedforwardStep, TablesAreReadAtTheCountModuloN) {
    const struct {
        std::int64_t count;
        std::size_t index;
    } rows[] = {{0, 0}, {1, 1}, {N - 1, N - 1}, {N, 0}, {N + 1, 1}};
    const DisturbanceTables& t = tables();
    for (const auto& row : rows) {
        DV_Prd model;
        step_at(model, row.count);
        const ctlkit::DataMap& data = model.get_data();
        SCOPED_TRACE("count " + std::to_string(row.count));
        EXPECT_EQ(data.at("DV0"), t.dv0[row.index]);
        EXPECT_EQ(data.at("_DV1Sim"), t.dv1_sim[row.index]);
        EXPECT_EQ(data.at("DV1"), t.dv1[row.index]);
        EXPECT_EQ(data.at("v1"), 0.0);
        EXPECT_EQ(data.at("RunCount"), static_cast<double>(row.count));
    }
}

// One pass over the whole period: the predictable part is G0 = 2/(30 s + 1) with dead time 15
// driven by the published DV0, simulated here by its exact sampled recursion
// y[k+1] = a y[k] + 2 (1 - a) DV0[k - 15], a = e^(-1/30), zero initial state.
TEST(PlantFeedforwardStep, PredictablePartIsTheLagResponseToDv0OverAWholePeriod) {
    DV_Prd model;
    const ctlkit::DataMap& data = model.get_data();
    const double a = std::exp(-1.0 / 30.0);
    std::vector<double> dv0;
    dv0.reserve(N);
    double y = 0.0;
    model.set_task_count(-1);
    for (std::size_t k = 0; k < N; ++k) {
        model.step();
        ASSERT_NEAR(data.at("_DV1Sim") - 30.0, y, 1e-10) << "k " << k;
        ASSERT_NEAR(data.at("DV1"), tables().dv1_part1[k] + data.at("_DV1Sim"), 1e-12) << "k " << k;
        ASSERT_EQ(data.at("v1"), 0.0) << "k " << k;
        ASSERT_EQ(data.at("CV1_A"), data.at("CV1_B")) << "k " << k;
        ASSERT_EQ(data.at("CV1_A"), data.at("CV1_C")) << "k " << k;
        dv0.push_back(data.at("DV0"));
        y = a * y + 2.0 * (1.0 - a) * (k >= 15 ? dv0[k - 15] : 0.0);
    }
}

TEST(PlantFeedforwardStep, OutputsStayEqualWhileTheInputsAre) {
    DV_Prd model;
    ctlkit::DataMap& data = model.get_data();
    for (int n = 0; n < 200; ++n) {
        if (n == 20) {
            for (const char* mv : {"MV1_A", "MV1_B", "MV1_C"}) {
                data.set(mv, 18.0);
            }
        }
        if (n == 100) {
            data.set("MV1_B", 12.0);
        }
        model.step();
        ASSERT_EQ(data.at("CV1_A"), data.at("CV1_C")) << "step " << n;
        if (n < 100) {
            ASSERT_EQ(data.at("CV1_A"), data.at("CV1_B")) << "step " << n;
        }
    }
    EXPECT_LT(data.at("CV1_B"), data.at("CV1_A") - 3.0) << "B's own MV moved it alone";
}

TEST(PlantFeedforwardStep, OutsideWritesToTheDisturbanceTagsDoNotSurvive) {
    const DisturbanceTables& t = tables();
    const struct {
        const char* tag;
        double expected;
    } rows[] = {{"DV1", t.dv1[5]}, {"DV0", t.dv0[5]}, {"_DV1Sim", t.dv1_sim[5]}, {"v1", 0.0}};
    for (const auto& row : rows) {
        DV_Prd model;
        model.get_data().set(row.tag, 999.0);
        step_at(model, 5);
        EXPECT_EQ(model.get_data().at(row.tag), row.expected) << row.tag;
    }
}

// The inputs a client may write, read off the step; everything else is computed.
TEST(PlantFeedforwardWrites, NonFiniteWritesToEveryInputAreRefusedAndTheOutputsStayFinite) {
    const std::vector<std::string> inputs{"MV1_A", "MV1_B", "MV1_C", "SP1", "BK1", "BK2",
                                          "BK3",   "BK4",   "BK5",   "BK6", "BK7", "BK8"};
    DV_Prd model;
    EXPECT_EQ(model.get_writable_tags(), inputs);
    write_refusal_support::expect_non_finite_writes_refused(model, inputs);
}

}  // namespace
}  // namespace plant_feedforward
