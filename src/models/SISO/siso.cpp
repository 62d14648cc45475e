#include "SISO/siso.hpp"

#include <utility>

namespace siso {

namespace {

models::SingleLoopTables build_tables() {
    ctlkit::PlantTable plant_model{
        {"CV1",
         {{"MV1", {.mode = "tf_s", .num_s = {0, 3.8}, .den_s = {30, 1}, .iodelay_s = 17}},
          {"DV1", {.mode = "tf_s", .num_s = {0, 3.3}, .den_s = {20, 1}, .iodelay_s = 4}}}}};
    const ctlkit::DataMap process_ini_dict{{"MV1", 29}, {"CV1", 31}, {"DV1", 33}};
    const ctlkit::DataMap settings{{"MV1_HI", 100.0},      {"MV1_LO", 0.0},  {"SP1", 31},
                                   {"CV1_HI", 35.0},       {"CV1_LO", 25.0}, {"SET_CV1_STD", 0.0},
                                   {"SET_DV1_RANDOM", 0.0}};
    const ctlkit::DataMap pid_tuning{
        {"PID_KP", 0.2}, {"PID_TI", 28}, {"PID_TD", 0.0}, {"PID_N", 10.0}};
    return models::single_loop_tables(std::move(plant_model), process_ini_dict, settings,
                                      pid_tuning);
}

}  // namespace

// The outside loop's MV1; DV1, replaced only while the random switch is on; the PID's limits,
// set point and tuning; the noise and disturbance switches; the open loop's MV; the PID output,
// which the PID reads back as its tracking value, so a write moves it by hand and the PID goes on
// from there. CV1_HI and CV1_LO are carried for an outside controller.
std::vector<std::string> writable_tags() {
    return models::with_spare_tags({"MV1", "DV1", "MV1_HI", "MV1_LO", "SP1", "CV1_HI", "CV1_LO",
                                    "SET_CV1_STD", "SET_DV1_RANDOM", "OPEN_MV1", "PID_MV1",
                                    "PID_KP", "PID_TI", "PID_TD", "PID_N"});
}

const models::SingleLoopTables& tables() {
    static const models::SingleLoopTables built = build_tables();
    return built;
}

SISOSim::SISOSim()
    : models::SingleLoopSim("SISO", tables(),
                            models::single_loop_recipe(3, {-0.95, -0.99}, {-0.95, -0.95},
                                                       tables().sim_ini_dict.at("DV1"),
                                                       "SET_CV1_STD", "SET_DV1_RANDOM")) {
    set_writable_tags(writable_tags());
}

void SISOSim::task() {
    auto& data = get_data();
    const auto& noise = begin_step(data);
    data.merge(plant.run(data, noise));
    data.merge(plant_open.run(data, noise));
    data.merge(plant_pid.run(data, noise));
    end_step(data);
}

}  // namespace siso
