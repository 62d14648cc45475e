#include "plant_integrating/plant_integrating.hpp"

#include <utility>

namespace plant_integrating {

namespace {

models::SingleLoopTables build_tables() {
    ctlkit::PlantTable plant_model{{"CV1",
                                    {{"MV1",
                                      {.mode = "tf_s",
                                       .num_s = {0, 0.08},
                                       .den_s = {30, 1},
                                       .iodelay_s = 17,
                                       .IntegralMark = 1}},
                                     {"DV1",
                                      {.mode = "tf_s",
                                       .num_s = {0, 0.06},
                                       .den_s = {20, 1},
                                       .iodelay_s = 4,
                                       .IntegralMark = 1}}}}};
    const ctlkit::DataMap process_ini_dict{{"MV1", 29}, {"CV1", 51}, {"DV1", 33}};
    const ctlkit::DataMap settings{{"SP1", 51},
                                   {"MV1_HI", 100.0},
                                   {"MV1_LO", 0.0},
                                   {"SET_CV_STD", 0.0},
                                   {"SET_DV_RANDOM", 0.0}};
    const ctlkit::DataMap pid_tuning{
        {"PID_KP", 0.2}, {"PID_TI", 150}, {"PID_TD", 20.0}, {"PID_N", 100.0}};
    return models::single_loop_tables(std::move(plant_model), process_ini_dict, settings,
                                      pid_tuning);
}

}  // namespace

// As in the training plant: the outside loop's MV1, DV1 while the random switch is off, the PID's
// set point, limits and tuning, the two switches, the open loop's MV and the PID output (the PID's
// tracking value). This plant has no CV limits to carry.
std::vector<std::string> writable_tags() {
    return models::with_spare_tags({"MV1", "DV1", "SP1", "MV1_HI", "MV1_LO", "SET_CV_STD",
                                    "SET_DV_RANDOM", "OPEN_MV1", "PID_MV1", "PID_KP", "PID_TI",
                                    "PID_TD", "PID_N"});
}

const models::SingleLoopTables& tables() {
    static const models::SingleLoopTables built = build_tables();
    return built;
}

SISOSim::SISOSim()
    : models::SingleLoopSim("plant_integrating", tables(),
                            models::single_loop_recipe(2, {-0.99, -0.99}, {-0.95, -0.92},
                                                       tables().sim_ini_dict.at("DV1"),
                                                       "SET_CV_STD", "SET_DV_RANDOM")) {
    set_writable_tags(writable_tags());
}

// The plants run open, PID, outside control; only the limited CV of each enters the data map.
// The limiters see the noise, so it is clipped at a limit too.
void SISOSim::task() {
    auto& data = get_data();
    const auto& noise = begin_step(data);
    const double open_cv1 = limiter1.run(plant_open.run(data, noise).at("OPEN_CV1"), 100, 0);
    data.set("OPEN_CV1", open_cv1);
    const double pid_cv1 = limiter2.run(plant_pid.run(data, noise).at("PID_CV1"), 100, 0);
    data.set("PID_CV1", pid_cv1);
    const double apc_cv1 = limiter3.run(plant.run(data, noise).at("CV1"), 100, 0);
    data.set("CV1", apc_cv1);
    end_step(data);
}

std::vector<models::NamedPart> SISOSim::state_parts() {
    auto parts = SingleLoopSim::state_parts();
    parts.emplace_back("limiter1", limiter1);
    parts.emplace_back("limiter2", limiter2);
    parts.emplace_back("limiter3", limiter3);
    return parts;
}

}  // namespace plant_integrating
