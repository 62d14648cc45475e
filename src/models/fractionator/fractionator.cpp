#include "fractionator/fractionator.hpp"

#include <array>
#include <string>
#include <vector>

#include "models/model_parts.hpp"
#include "models/numeric.hpp"

namespace fractionator {

namespace {

models::TwinCopyTables build_tables() {
    const std::array<std::string, 7> outputs{"CV1", "CV2", "CV3", "CV4", "CV5", "CV6", "CV7"};
    const std::array<std::string, 5> inputs{"MV1", "MV2", "MV3", "DV1", "DV2"};
    // Each cell K / T / D.
    const std::array<std::vector<models::FirstOrderPath>, 7> paths{{
        {{4.05, 50, 25}, {1.77, 60, 27}, {5.88, 50, 25}, {1.2, 45, 25}, {1.44, 40, 25}},
        {{5.39, 50, 17}, {5.72, 60, 17}, {6.9, 40, 15}, {1.52, 25, 15}, {1.83, 20, 15}},
        {{3.66, 9, 4}, {1.65, 30, 4}, {5.53, 40, 6}, {1.16, 11, 4}, {1.27, 6, 4}},
        {{5.92, 12, 8}, {2.54, 27, 9}, {8.1, 20, 9}, {1.73, 5, 8}, {1.79, 19, 9}},
        {{4.13, 8, 5}, {2.38, 19, 7}, {6.23, 10, 5}, {1.31, 2, 5}, {1.26, 22, 5}},
        {{4.06, 13, 7}, {4.18, 33, 7}, {6.53, 9, 5}, {1.19, 19, 5}, {1.17, 24, 5}},
        {{4.38, 33, 15}, {4.42, 44, 15}, {7.2, 19, 15}, {1.14, 27, 16}, {1.26, 32, 17}},
    }};
    const ctlkit::DataMap process_ini_dict{
        {"MV1", 15.0}, {"MV2", 20.0}, {"MV3", 35.0},     {"DV1", 10.0},       {"DV2", 10.0},
        {"CV1", 31.0}, {"CV2", 32.0}, {"CV3", 33.0},     {"CV4", 34.0},       {"CV5", 35.0},
        {"CV6", 36.0}, {"CV7", 37.0}, {"SET_CV_STD", 1}, {"SET_DV_RANDOM", 1}};
    return models::twin_copy_tables(models::first_order_table(outputs, inputs, paths),
                                    process_ini_dict, {});
}

}  // namespace

// The main copy's MVs, the disturbances (replaced only while the random switch is on), the two
// switches and the open copy's MVs, which nothing in the program sets.
std::vector<std::string> writable_tags() {
    return models::with_spare_tags({"MV1", "MV2", "MV3", "DV1", "DV2", "SET_CV_STD",
                                    "SET_DV_RANDOM", "OPEN_MV1", "OPEN_MV2", "OPEN_MV3"});
}

const models::TwinCopyTables& tables() {
    static const models::TwinCopyTables built = build_tables();
    return built;
}

// (1, −0.95)·(1, p_k) for output k: the second pole differs between the outputs.
std::vector<models::FilterCoefficients> noise_filters() {
    const std::vector<double> common{1, -0.95};
    std::vector<models::FilterCoefficients> filters;
    for (const double p : {-0.99, -0.99, -0.98, -0.98, -0.97, -0.98, -0.98}) {
        const std::vector<double> second{1, p};
        filters.push_back({.b = {1, -0.5, 0.7}, .a = models::polymul(common, second)});
    }
    return filters;
}

// The same slow and fast colouring for both; the weight of the fast part and the scale differ.
std::vector<std::pair<std::string, models::DisturbanceRecipe>> disturbance_recipes() {
    const std::vector<double> slow{1, -0.95}, fast_p{1, -0.15}, fast_q{1, -0.19};
    auto recipe = [&](const std::string& tag, double fast_weight, double scale) {
        return std::pair{tag, models::DisturbanceRecipe{
                                  .slow = {.b = {1, 0.7}, .a = models::polymul(slow, slow)},
                                  .fast = {.b = {1, 0.7}, .a = models::polymul(fast_p, fast_q)},
                                  .fast_weight = fast_weight,
                                  .subtract_mean = true,
                                  .scale = scale,
                                  .offset = tables().sim_ini_dict.at(tag)}};
    };
    return {recipe("DV1", 5.5, 1.3), recipe("DV2", 9.5, 0.9)};
}

namespace {

models::SequenceMap disturbances(models::NormalSource& source) {
    models::SequenceMap dv;
    for (const auto& [tag, recipe] : disturbance_recipes()) {
        dv.push_back({tag, models::disturbance_sequence(source, ShellSim::N, recipe)});
    }
    return dv;
}

}  // namespace

ShellSim::ShellSim()
    : TwinCopySim("fractionator", tables(), 1, noise_filters()), dv(disturbances(random())) {
    set_writable_tags(writable_tags());
}

void ShellSim::task() {
    auto& data = get_data();
    const auto& v_dict = noise_map(data);
    if (data.at("SET_DV_RANDOM") > 0.5) {
        for (std::size_t i = 0; i < dv.size(); ++i) {
            _dv_dict.value_at(i) = dv[i].values[sequence_index()];
        }
        data.merge(_dv_dict);
    }
    run_copies(data, v_dict);
}

}  // namespace fractionator
