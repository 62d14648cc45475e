#include "plant_coupled/plant_coupled.hpp"

#include <array>
#include <string>

#include "models/model_parts.hpp"
#include "models/numeric.hpp"

namespace plant_coupled {

namespace {

models::TwinCopyTables build_tables() {
    const std::array<std::string, 3> outputs{"CV1", "CV2", "CV3"};
    const std::array<std::string, 3> inputs{"MV1", "MV2", "DV1"};
    // Each cell K / T / D.
    const std::array<std::vector<models::FirstOrderPath>, 3> paths{{
        {{4.05, 20, 5}, {1.77, 60, 8}, {3.3, 20, 4}},
        {{-1.39, 50, 7}, {5.72, 15, 7}, {1.2, 25, 4}},
        {{1.2, 40, 5}, {1.5, 35, 6}, {2.0, 25, 5}},
    }};
    const ctlkit::DataMap process_ini_dict{{"MV1", 35},         {"MV2", 40},           {"DV1", 33},
                                           {"CV1", 41},         {"CV2", 42},           {"CV3", 43},
                                           {"SET_CV_STD", 0.0}, {"SET_DV_RANDOM", 0.0}};
    // Set points for an outside controller to read; the model itself never touches them.
    const ctlkit::DataMap carried{{"SP1", 41}, {"SP2", 42}, {"SP3", 43}};
    return models::twin_copy_tables(models::first_order_table(outputs, inputs, paths),
                                    process_ini_dict, carried);
}

std::vector<models::FilterCoefficients> noise_filters() {
    const std::vector<double> p{1, -0.95}, q{1, -0.99};
    const models::FilterCoefficients filter{.b = {1, -0.5, 0.3}, .a = models::polymul(p, q)};
    return {filter, filter, filter};
}

// The mean of d stays in: the sequence varies around 33 + mean(d)/σ(d), not exactly 33.
models::DisturbanceRecipe disturbance_recipe() {
    const std::vector<double> slow{1, -0.97}, fast_p{1, -0.15}, fast_q{1, -0.19};
    return {.slow = {.b = {1, -0.5, 0.7}, .a = models::polymul(slow, slow)},
            .fast = {.b = {1, -0.5, 0.7}, .a = models::polymul(fast_p, fast_q)},
            .fast_weight = 10,
            .subtract_mean = false,
            .scale = 1.0,
            .offset = tables().sim_ini_dict.at("DV1")};
}

}  // namespace

// The main copy's MVs, DV1 while the random switch is off, the two switches, the open copy's MVs,
// and the set points carried for an outside controller.
std::vector<std::string> writable_tags() {
    return models::with_spare_tags({"MV1", "MV2", "DV1", "SET_CV_STD", "SET_DV_RANDOM", "OPEN_MV1",
                                    "OPEN_MV2", "SP1", "SP2", "SP3"});
}

const models::TwinCopyTables& tables() {
    static const models::TwinCopyTables built = build_tables();
    return built;
}

Sim::Sim()
    : TwinCopySim("plant_coupled", tables(), 1, noise_filters()),
      dv1(models::disturbance_sequence(random(), N, disturbance_recipe())) {
    set_writable_tags(writable_tags());
}

void Sim::task() {
    auto& data = get_data();
    const auto& v_dict = noise_map(data);
    if (data.at("SET_DV_RANDOM") > 0.5) {
        _dv_dict.value_at(0) = dv1[sequence_index()];
        data.merge(_dv_dict);
    }
    run_copies(data, v_dict);
}

}  // namespace plant_coupled
