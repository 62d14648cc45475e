#include "plant_scheduled/lpv_siso.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "models/normal_source.hpp"
#include "write_refusal_support.hpp"

namespace plant_scheduled {
namespace {

// Runs the step that sees the given count.
void step_at(LPVSISO& model, std::int64_t count) {
    model.set_task_count(count - 1);
    model.step();
}

// Population standard deviation written out here, so the tables are checked against the
// recurrences themselves rather than against the helpers that built them.
double population_std(const std::vector<double>& x) {
    double sum = 0.0;
    for (double v : x) {
        sum += v;
    }
    const double m = sum / static_cast<double>(x.size());
    double squares = 0.0;
    for (double v : x) {
        squares += (v - m) * (v - m);
    }
    return std::sqrt(squares / static_cast<double>(x.size()));
}

TEST(PlantScheduledTables, NoiseThenDisturbanceFromTheSeededDraws) {
    models::NormalSource source(seed);
    const std::vector<double> x1 = source.batch(N);
    const std::vector<double> x2 = source.batch(N);

    std::vector<double> noise(N);
    std::vector<double> disturbance(N);
    for (std::size_t n = 0; n < N; ++n) {
        const double y1 = n >= 1 ? noise[n - 1] : 0.0;
        const double y2 = n >= 2 ? noise[n - 2] : 0.0;
        noise[n] = x1[n] + 1.9 * y1 - 0.9025 * y2;
        const double d1 = n >= 1 ? disturbance[n - 1] : 0.0;
        const double d2 = n >= 2 ? disturbance[n - 2] : 0.0;
        const double x_prev = n >= 1 ? x2[n - 1] : 0.0;
        disturbance[n] = x2[n] + 0.7 * x_prev + 1.9 * d1 - 0.9025 * d2;
    }
    const double noise_std = population_std(noise);

    const RandomTables& tables = random_tables();
    ASSERT_EQ(tables.v1.size(), N);
    ASSERT_EQ(tables.dv1.size(), N);
    for (std::size_t n = 0; n < N; ++n) {
        ASSERT_NEAR(tables.v1[n], noise[n] / noise_std, 1e-9) << "v1[" << n << "]";
        ASSERT_NEAR(tables.dv1[n], 0.02 * disturbance[n] + 20.0, 1e-9) << "dv1[" << n << "]";
    }
    EXPECT_NEAR(population_std(tables.v1), 1.0, 1e-12);
}

TEST(PlantScheduledTables, WorkingValueProfilePoints) {
    const std::vector<double>& profile = MW();
    ASSERT_EQ(profile.size(), 1600u);
    const double step = 40.0 / 299.0;
    const struct {
        std::size_t index;
        double value;
    } points[] = {
        {0, 80.0},    {499, 80.0},  {500, 80.0},   {501, 80.0 + step}, {650, 80.0 + 150 * step},
        {799, 120.0}, {800, 120.0}, {1299, 120.0}, {1300, 120.0},      {1450, 120.0 - 150 * step},
        {1599, 80.0}};
    for (const auto& point : points) {
        EXPECT_NEAR(profile[point.index], point.value, 1e-12) << "MW[" << point.index << "]";
    }
}

TEST(PlantScheduledTables, InitialTagsInPublishingOrder) {
    const ctlkit::DataMap& ini = sim_ini_dict();
    const std::vector<std::string> expected{
        "MV1_A",      "CV1_A",         "MV1_B",    "CV1_B", "MV1_C", "CV1_C", "MV1_D",
        "CV1_D",      "SV1",           "DV1",      "v1",    "SP1",   "_P1",   "_P2",
        "SET_CV_STD", "SET_DV_RANDOM", "RunCount", "BK1",   "BK2",   "BK3",   "BK4",
        "BK5",        "BK6",           "BK7",      "BK8"};
    EXPECT_EQ(ini.tags(), expected);
    EXPECT_EQ(ini.at("MV1_C"), 15.0);
    EXPECT_EQ(ini.at("CV1_D"), 31.0);
    EXPECT_EQ(ini.at("SV1"), 80.0);
    EXPECT_EQ(ini.at("DV1"), random_tables().dv1.front());
    EXPECT_EQ(ini.at("v1"), random_tables().v1.front());
    EXPECT_EQ(ini.at("_P1"), 1.0);
    EXPECT_EQ(ini.at("_P2"), 0.0);
    EXPECT_EQ(ini.at("SET_CV_STD"), 1.0);
    EXPECT_EQ(ini.at("SET_DV_RANDOM"), 1.0);
}

// The step with count c reads every table at c - 1, floored: count 0 takes the last entries.
TEST(PlantScheduledStep, TablesAreReadAtCountMinusOne) {
    const struct {
        std::int64_t count;
        std::size_t index;
    } rows[] = {{1, 0}, {2, 1}, {0, N - 1}, {1601, 1600}, {N, N - 1}, {N + 1, 0}};
    const RandomTables& tables = random_tables();
    for (const auto& row : rows) {
        LPVSISO model;
        step_at(model, row.count);
        const ctlkit::DataMap& data = model.get_data();
        SCOPED_TRACE("count " + std::to_string(row.count));
        EXPECT_EQ(data.at("SV1"), MW()[row.index % 1600]);
        EXPECT_EQ(data.at("DV1"), tables.dv1[row.index]);
        EXPECT_EQ(data.at("v1"), tables.v1[row.index]);
        EXPECT_EQ(data.at("RunCount"), static_cast<double>(row.count));
    }
}

TEST(PlantScheduledStep, FirstStepHoldsSteadyStateAtWorkingValue80) {
    LPVSISO model;
    model.step();
    const ctlkit::DataMap& data = model.get_data();
    EXPECT_EQ(data.at("SV1"), 80.0);
    EXPECT_EQ(data.at("_P1"), 1.0);
    EXPECT_EQ(data.at("_P2"), 0.0);
    // The disturbance's first entry is also its initial value, so only the noise moves the CVs.
    for (const char* cv : {"CV1_A", "CV1_B", "CV1_C", "CV1_D"}) {
        EXPECT_NEAR(data.at(cv), 31.0 + random_tables().v1[0], 1e-12) << cv;
    }
}

TEST(PlantScheduledStep, DisturbanceSwitchAboveOneHalfOnly) {
    const struct {
        double SET_DV_RANDOM;
        bool follows_table;
    } rows[] = {{1.0, true}, {0.5000001, true}, {0.5, false}, {0.0, false}, {-1.0, false}};
    for (const auto& row : rows) {
        LPVSISO model;
        model.get_data().set("SET_DV_RANDOM", row.SET_DV_RANDOM);
        model.get_data().set("DV1", 25.0);
        step_at(model, 10);
        const double expected = row.follows_table ? random_tables().dv1[9] : 25.0;
        EXPECT_EQ(model.get_data().at("DV1"), expected) << "SET_DV_RANDOM " << row.SET_DV_RANDOM;
    }
}

TEST(PlantScheduledStep, NoiseScalesWithTheSetting) {
    const struct {
        double SET_CV_STD;
        double factor;
    } rows[] = {{1.0, 1.0}, {2.0, 2.0}, {0.0, 0.0}, {-3.0, 0.0}};
    for (const auto& row : rows) {
        LPVSISO model;
        model.get_data().set("SET_CV_STD", row.SET_CV_STD);
        model.step();
        const ctlkit::DataMap& data = model.get_data();
        const double noise = row.factor * random_tables().v1[0];
        SCOPED_TRACE("SET_CV_STD " + std::to_string(row.SET_CV_STD));
        EXPECT_EQ(data.at("v1"), noise);
        for (const char* cv : {"CV1_A", "CV1_B", "CV1_C", "CV1_D"}) {
            EXPECT_NEAR(data.at(cv), 31.0 + noise, 1e-12) << cv;
        }
    }
}

TEST(PlantScheduledStep, WorkingValueWrittenFromOutsideIsOverwritten) {
    LPVSISO model;
    model.get_data().set("SV1", 120.0);
    model.step();
    EXPECT_EQ(model.get_data().at("SV1"), 80.0);
    EXPECT_EQ(model.get_data().at("_P2"), 0.0);
}

TEST(PlantScheduledStep, PublishedWeightsFollowTheProfile) {
    // The weight of the model at 120 is the working value's share of the way from 80 to 120.
    const struct {
        std::int64_t count;
        double P2;
    } rows[] = {{1, 0.0}, {651, 150.0 / 299.0}, {801, 1.0}, {1451, 149.0 / 299.0}, {1600, 0.0}};
    for (const auto& row : rows) {
        LPVSISO model;
        step_at(model, row.count);
        SCOPED_TRACE("count " + std::to_string(row.count));
        EXPECT_NEAR(model.get_data().at("_P2"), row.P2, 1e-12);
        EXPECT_NEAR(model.get_data().at("_P1"), 1.0 - row.P2, 1e-12);
    }
}

TEST(PlantScheduledPlant, LocalModelWeightsAtTheOperatingPoints) {
    const struct {
        double working_value;
        double w1;
        double w2;
    } rows[] = {{80.0, 1.0, 0.0}, {100.0, 0.5, 0.5}, {120.0, 0.0, 1.0}};
    for (const auto& row : rows) {
        ctlkit::LPVPlantSim plant = LPVSISO::make_plant("A");
        const ctlkit::DataMap& out = plant(row.working_value, sim_ini_dict(), ctlkit::DataMap{});
        EXPECT_NEAR(out.at("CV1_A"), 31.0, 1e-12);
        const std::map<int, double> weights = plant.get_current_plant_weight_dict();
        EXPECT_NEAR(weights.at(1), row.w1, 1e-12) << "working value " << row.working_value;
        EXPECT_NEAR(weights.at(2), row.w2, 1e-12) << "working value " << row.working_value;
    }
}

// Response of CV1_A to a unit step of MV1_A while the profile holds its working value; noise and
// random disturbance off so that only the MV path moves the output.
std::vector<double> mv_step_response(std::int64_t first_count, int steps) {
    LPVSISO model;
    ctlkit::DataMap& data = model.get_data();
    data.set("SET_CV_STD", 0.0);
    data.set("SET_DV_RANDOM", 0.0);
    step_at(model, first_count);
    data.set("MV1_A", 16.0);
    std::vector<double> response;
    for (int n = 0; n < steps; ++n) {
        model.step();
        response.push_back(data.at("CV1_A") - 31.0);
    }
    EXPECT_NEAR(data.at("CV1_B"), 31.0, 1e-12) << "only loop A was moved";
    return response;
}

TEST(PlantScheduledPlant, At80TheMvPathIsTheFastOscillatoryModel) {
    const std::vector<double> response = mv_step_response(1, 450);
    const double gain = 1.8198 / 0.2426;
    for (int n = 0; n < 4; ++n) {
        EXPECT_NEAR(response[n], 0.0, 1e-12) << "inside the dead time of 4, sample " << n;
    }
    EXPECT_GT(response[12], 0.5) << "moving well before the slow model's dead time of 24";
    EXPECT_GT(*std::max_element(response.begin(), response.end()), 1.2 * gain) << "overshoot";
    EXPECT_NEAR(response.back(), gain, 1e-6);
}

TEST(PlantScheduledPlant, At120TheMvPathIsTheSlowFirstOrderModel) {
    const std::vector<double> response = mv_step_response(801, 450);
    for (int n = 0; n < 24; ++n) {
        EXPECT_NEAR(response[n], 0.0, 1e-12) << "inside the dead time of 24, sample " << n;
    }
    for (std::size_t n = 1; n < response.size(); ++n) {
        ASSERT_GE(response[n], response[n - 1]) << "a first-order lag rises monotonically";
        ASSERT_LE(response[n], 1.0) << "and never overshoots";
    }
    EXPECT_NEAR(response.back(), 1.0, 1e-3);
}

// The inputs a client may write, read off the step; everything else is computed.
TEST(PlantScheduledWrites, NonFiniteWritesToEveryInputAreRefusedAndTheOutputsStayFinite) {
    const std::vector<std::string> inputs{
        "MV1_A", "MV1_B", "MV1_C", "MV1_D", "DV1", "SP1", "SET_CV_STD", "SET_DV_RANDOM",
        "BK1",   "BK2",   "BK3",   "BK4",   "BK5", "BK6", "BK7",        "BK8"};
    LPVSISO model;
    EXPECT_EQ(model.get_writable_tags(), inputs);
    write_refusal_support::expect_non_finite_writes_refused(model, inputs);
}

}  // namespace
}  // namespace plant_scheduled
