/*
 * Builds and runs the single-loop plant program. It has three copies of one plant: the main copy
 * driven from outside, an OPEN_ copy, and a PID_ copy whose input comes from a PID controller run
 * here. The noise sequence v1 and the disturbance DV1 are drawn once at construction from the
 * seed, and each step indexes them by the step count modulo N. begin_step fills the noise map and
 * the controller output; end_step records the three ten-minute statistics and RunCount.
 */
#include "models/single_loop.hpp"

#include <array>
#include <utility>

#include "models/loop_variants.hpp"
#include "models/numeric.hpp"

namespace models {

SingleLoopTables single_loop_tables(ctlkit::PlantTable plant_model,
                                    const ctlkit::DataMap& process_ini_dict,
                                    const ctlkit::DataMap& settings,
                                    const ctlkit::DataMap& pid_tuning) {
    // Sections are merged in this order: process tags, settings, the OPEN_ and PID_ copies, PID
    // tuning, the statistics keys of the three published outputs, then RunCount and the spares.
    ctlkit::DataMap table;
    table.merge(process_ini_dict);
    table.merge(settings);
    table.merge(prefixed_copy(process_ini_dict, "OPEN_"));
    table.merge(prefixed_copy(process_ini_dict, "PID_"));
    table.merge(pid_tuning);
    const std::array<std::string, 3> published{"CV1", "OPEN_CV1", "PID_CV1"};
    append_statistics_keys(table, published);
    append_run_count_and_spares(table);
    auto plant_model_OPEN = rename_loop_variant(plant_model, "OPEN_");
    auto plant_model_PID = rename_loop_variant(plant_model, "PID_");
    return {.plant_model = std::move(plant_model),
            .plant_model_OPEN = std::move(plant_model_OPEN),
            .plant_model_PID = std::move(plant_model_PID),
            .sim_ini_dict = std::move(table)};
}

namespace {

// The coefficients of (1 + f0·z)(1 + f1·z): factors {-0.15, -0.19} give {1, -0.34, 0.0285}.
std::vector<double> product_of_factors(std::array<double, 2> factors) {
    const std::vector<double> p{1, factors[0]};
    const std::vector<double> q{1, factors[1]};
    return polymul(p, q);
}

}  // namespace

// Only the seed, the two denominators' factors, DV1's offset and the two tag names come from the
// caller. The numerators, the fast filter and fast_weight 10 are fixed.
SingleLoopRecipe single_loop_recipe(std::uint32_t seed, std::array<double, 2> noise_factors,
                                    std::array<double, 2> slow_factors, double dv1_offset,
                                    std::string noise_setting, std::string random_switch) {
    return {.seed = seed,
            .noise = {.b = {1, -0.5, 0.3}, .a = product_of_factors(noise_factors)},
            .disturbance = {.slow = {.b = {1, 0.7, -0.1}, .a = product_of_factors(slow_factors)},
                            .fast = {.b = {1, 0.7, -0.1}, .a = product_of_factors({-0.15, -0.19})},
                            .fast_weight = 10,
                            .subtract_mean = true,
                            .scale = 1.0,
                            .offset = dv1_offset},
            .noise_setting = std::move(noise_setting),
            .random_switch = std::move(random_switch)};
}

// v1 and dv1 both draw from _random, so the seed alone fixes them. This is why state_parts saves
// the generator but not these sequences.
SingleLoopSim::SingleLoopSim(std::string program, const SingleLoopTables& tables,
                             const SingleLoopRecipe& recipe)
    : StatefulSim(std::move(program), tables.sim_ini_dict),
      plant_open(tables.plant_model_OPEN, tables.sim_ini_dict, get_sampling_time()),
      plant(tables.plant_model, tables.sim_ini_dict, get_sampling_time()),
      plant_pid(tables.plant_model_PID, tables.sim_ini_dict, get_sampling_time()),
      pid(get_sampling_time()),
      _random(recipe.seed),
      _noise_setting(recipe.noise_setting),
      _random_switch(recipe.random_switch),
      v1(noise_sequence(_random, N, recipe.noise)),
      dv1(disturbance_sequence(_random, N, recipe.disturbance)) {}

const ctlkit::DataMap& SingleLoopSim::begin_step(ctlkit::DataMap& data) {
    // With N of 100000, step 100005 reads index 5 of both sequences.
    const auto count = static_cast<std::size_t>(get_task_count() % N);
    const double noise = noise_level(data, _noise_setting) * v1[count];
    // Every entry of the noise map gets the same sample, so all copies see identical noise.
    for (std::size_t i = 0; i < _noise.size(); ++i) {
        _noise.value_at(i) = noise;
    }
    // A switch above 0.5 counts as on; when it is off, DV1 keeps whatever the data map already
    // holds.
    if (data.at(_random_switch) > 0.5) {
        data.set("DV1", dv1[count]);
    }
    // Tuned and limited from the data map every step, so an operator's change acts at once.
    pid.setPIDParam(data.at("PID_KP"), data.at("PID_TI"), data.at("PID_TD"), data.at("PID_N"));
    pid.setOPHighLowLimit(data.at("MV1_HI"), data.at("MV1_LO"));
    // The process value is the PID_CV1 of the previous step, the tracking value the PID_MV1.
    data.set("PID_MV1", pid.run(1, data.at("SP1"), data.at("PID_CV1"), data.at("PID_MV1")));
    return _noise;
}

void SingleLoopSim::end_step(ctlkit::DataMap& data) {
    // Main, OPEN_ and PID_ outputs in turn, each appended before it is published.
    for (auto* statistics : {&CV1std_10min, &OPEN_CV1std_10min, &PID_CV1std_10min}) {
        statistics->append(data);
        statistics->publish(data);
    }
    data.set("RunCount", static_cast<double>(get_task_count()));
}

std::vector<NamedPart> SingleLoopSim::state_parts() {
    // Each name is the key of its part in the saved state; the controller and the generator are
    // saved with the plants because a step depends on them.
    return {{"plant_open", plant_open},
            {"plant", plant},
            {"plant_pid", plant_pid},
            {"pid", pid},
            {"random", _random},
            {"CV1std_10min", CV1std_10min},
            {"OPEN_CV1std_10min", OPEN_CV1std_10min},
            {"PID_CV1std_10min", PID_CV1std_10min}};
}

}  // namespace models
