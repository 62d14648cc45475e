/*
 * Builds the scheduled plant's tables once each, on first use, and steps four scheduled loops.
 * Each step takes the disturbance, the noise and the working value for its step count from tables
 * that wrap around. It then runs the loops one after another, each blending its two local models
 * at that working value, and publishes loop A's blend weights and the run count.
 */
#include "plant_scheduled/lpv_siso.hpp"

#include <string>

#include "models/normal_source.hpp"
#include "models/numeric.hpp"
#include "models/spare_tags.hpp"

namespace plant_scheduled {
namespace {

// Both coloured sequences share the double pole at 0.95: slow, strongly correlated drift.
std::vector<double> colouring_denominator() {
    const std::vector<double> pole{1.0, -0.95};
    // (1 - 0.95 z^-1)^2 = 1 - 1.9 z^-1 + 0.9025 z^-2.
    return models::polymul(pole, pole);
}

RandomTables build_random_tables() {
    models::NormalSource source(seed);
    const std::vector<double> a = colouring_denominator();
    RandomTables tables;

    const std::vector<double> one{1.0};
    // The noise takes the first batch, so it must be drawn before the disturbance. Swapping the
    // two draws would change both sequences.
    tables.v1 = models::lfilter(one, a, source.batch(N));
    // Dividing by the population standard deviation gives unit spread; the mean is not removed.
    const double v1_std = models::pstd(tables.v1);
    for (double& v : tables.v1) {
        v /= v1_std;
    }

    const std::vector<double> dv1_num{1.0, 0.7};
    // This is the second batch, through the numerator 1 + 0.7 z^-1 and the same double pole. It is
    // then scaled to a small spread around 20.
    tables.dv1 = models::lfilter(dv1_num, a, source.batch(N));
    for (double& d : tables.dv1) {
        d = 0.02 * d + 20.0;
    }
    return tables;
}

std::vector<double> build_MW() {
    // 500 + 300 + 500 + 300 points make the 1600 of the profile.
    std::vector<double> profile(500, 80.0);
    const std::vector<double> rise = models::linspace(80.0, 120.0, 300);
    profile.insert(profile.end(), rise.begin(), rise.end());
    profile.insert(profile.end(), 500, 120.0);
    const std::vector<double> fall = models::linspace(120.0, 80.0, 300);
    profile.insert(profile.end(), fall.begin(), fall.end());
    return profile;
}

ctlkit::DataMap build_sim_ini_dict() {
    const RandomTables& tables = random_tables();
    // The computed tags start from the first entry of each table, the entries that index 0 picks.
    ctlkit::DataMap ini{
        {"MV1_A", 15.0},
        {"CV1_A", 31.0},
        {"MV1_B", 15.0},
        {"CV1_B", 31.0},
        {"MV1_C", 15.0},
        {"CV1_C", 31.0},
        {"MV1_D", 15.0},
        {"CV1_D", 31.0},
        {"SV1", MW().front()},
        {"DV1", tables.dv1.front()},
        {"v1", tables.v1.front()},
        {"SP1", 31.0},
        {"_P1", 1.0},
        {"_P2", 0.0},
        {"SET_CV_STD", 1.0},
        {"SET_DV_RANDOM", 1.0},
    };
    models::append_run_count_and_spares(ini);
    return ini;
}

ctlkit::PlantTable local_model(std::string_view letter, const ctlkit::TransferFunction& mv_path,
                               const ctlkit::TransferFunction& dv_path) {
    const std::string x(letter);
    // DV1 carries no letter, so every loop's table reads the same disturbance tag.
    return {{"CV1_" + x, {{"MV1_" + x, mv_path}, {"DV1", dv_path}}}};
}

std::map<std::string, ctlkit::PlantTable> build_yu_model() {
    std::map<std::string, ctlkit::PlantTable> tables;
    // The keys are W1_A to W1_D and W2_A to W2_D, eight entries in all.
    for (std::string_view x : letters) {
        tables.emplace("W1_" + std::string(x), local_model(x, cv1_mv1_w1, cv1_dv1_w1));
    }
    for (std::string_view x : letters) {
        tables.emplace("W2_" + std::string(x), local_model(x, cv1_mv1_w2, cv1_dv1_w2));
    }
    return tables;
}

// Index into a table of length n for any count, negative ones included (-1 is the last entry).
std::size_t floored_index(std::int64_t k, std::size_t n) {
    const auto length = static_cast<std::int64_t>(n);
    // C++ % keeps the sign of k, so the length is added before the second %. With n 1600: k -1
    // gives -1 + 1600 = 1599, and k 3205 gives 5 + 1600 = 1605, then 5.
    return static_cast<std::size_t>(((k % length) + length) % length);
}

}  // namespace

// Its static gain is 1.8198 / 0.2426, about 7.5.
const ctlkit::TransferFunction cv1_mv1_w1{
    .mode = "tf_s", .num_s = {0.254, 1.8198}, .den_s = {1, 0.3567, 0.2426}, .iodelay_s = 4};
const ctlkit::TransferFunction cv1_dv1_w1{
    .mode = "tf_s", .num_s = {3.5}, .den_s = {15, 1}, .iodelay_s = 8};
const ctlkit::TransferFunction cv1_mv1_w2{
    .mode = "tf_s", .num_s = {1}, .den_s = {50, 1}, .iodelay_s = 24};
// The other three paths are lags: gain 3.5 with time constant 15 at 80, and gains 1 and 2.2 with
// time constants 50 and 40 at 120.
const ctlkit::TransferFunction cv1_dv1_w2{
    .mode = "tf_s", .num_s = {2.2}, .den_s = {40, 1}, .iodelay_s = 20};

// The four loops' MVs, DV1 (replaced only while the random switch is on), the set point carried
// for an outside controller, and the two switches. SV1, v1 and the weights are computed.
std::vector<std::string> writable_tags() {
    return models::with_spare_tags(
        {"MV1_A", "MV1_B", "MV1_C", "MV1_D", "DV1", "SP1", "SET_CV_STD", "SET_DV_RANDOM"});
}

const RandomTables& random_tables() {
    // A function-local static is built once, even when the first calls come from several threads.
    static const RandomTables tables = build_random_tables();
    return tables;
}

const std::vector<double>& MW() {
    static const std::vector<double> profile = build_MW();
    return profile;
}

const ctlkit::DataMap& sim_ini_dict() {
    static const ctlkit::DataMap ini = build_sim_ini_dict();
    return ini;
}

const std::map<std::string, ctlkit::PlantTable>& yu_model() {
    static const std::map<std::string, ctlkit::PlantTable> tables = build_yu_model();
    return tables;
}

ctlkit::LPVPlantSim LPVSISO::make_plant(std::string_view letter) {
    // Every loop starts from the same initial map, and its two local tables differ only in the
    // loop letter.
    ctlkit::LPVPlantSim plant(sim_ini_dict());
    const std::string x(letter);
    plant.addPlant(1, W1, yu_model().at("W1_" + x), 1);
    plant.addPlant(2, W2, yu_model().at("W2_" + x), 1);
    return plant;
}

LPVSISO::LPVSISO()
    : models::StatefulSim("plant_scheduled", sim_ini_dict()),
      plant_A(make_plant("A")),
      plant_B(make_plant("B")),
      plant_C(make_plant("C")),
      plant_D(make_plant("D")) {
    for (std::size_t i = 0; i < plant_letters.size(); ++i) {
        // Each noise map gets its single entry here, so value_at(0) in the step always addresses
        // CV1 of that loop.
        _noise[i].set("CV1_" + std::string(plant_letters[i]), 0.0);
    }
    set_writable_tags(writable_tags());
}

void LPVSISO::task() {
    ctlkit::DataMap& data = get_data();
    // The first step of the program uses index k = 0 when the task count starts at 1.
    const std::int64_t k = get_task_count() - 1;
    const RandomTables& tables = random_tables();

    // While the switch is off, DV1 keeps whatever a client last wrote.
    if (data.at("SET_DV_RANDOM") > 0.5) {
        data.set("DV1", tables.dv1[floored_index(k, N)]);
    }
    const double cv_std = data.at("SET_CV_STD");
    // A value that is not above zero, NaN included, turns the noise off.
    const double Vstd = cv_std > 0 ? cv_std : 0.0;
    data.set("v1", Vstd * tables.v1[floored_index(k, N)]);
    // SV1 follows the 1600-point profile; at k 1600 it starts again at 80.
    data.set("SV1", MW()[floored_index(k, MW().size())]);

    const std::array<ctlkit::LPVPlantSim*, 4> plants{&plant_A, &plant_B, &plant_C, &plant_D};
    for (std::size_t i = 0; i < plants.size(); ++i) {
        _noise[i].value_at(0) = data.at("v1");
        // The loops share the step's noise value. Each loop's outputs are merged before the next
        // loop runs, so data holds all four CVs by the end.
        data.merge((*plants[i])(data.at("SV1"), data, _noise[i]));
    }

    // Only loop A's weights are published as _P1 and _P2.
    const std::map<int, double> d = plant_A.get_current_plant_weight_dict();
    data.set("_P1", d.at(1));
    data.set("_P2", d.at(2));
    // RunCount is the task count itself, that is k + 1.
    data.set("RunCount", static_cast<double>(get_task_count()));
}

std::vector<models::NamedPart> LPVSISO::state_parts() {
    return {{"plant_A", plant_A}, {"plant_B", plant_B}, {"plant_C", plant_C}, {"plant_D", plant_D}};
}

}  // namespace plant_scheduled
