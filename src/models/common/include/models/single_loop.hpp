#pragma once
// What the single-loop programs share: one plant in three copies (outside control, open loop,
// the program's own PID loop) around one disturbance, a noise sample and a disturbance sequence
// shared by the copies, and the PID that closes the third copy.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ctlkit/data_map.hpp"
#include "ctlkit/mimo_sim.hpp"
#include "ctlkit/pid.hpp"
#include "ctlkit/plant_table.hpp"
#include "models/model_parts.hpp"
#include "models/normal_source.hpp"
#include "models/stateful_sim.hpp"

namespace models {

// A single-loop program's tables: the plant, its OPEN_ and PID_ copies, the initial tag table.
struct SingleLoopTables {
    ctlkit::PlantTable plant_model;
    ctlkit::PlantTable plant_model_OPEN;
    ctlkit::PlantTable plant_model_PID;
    ctlkit::DataMap sim_ini_dict;
};

// The sections of a single-loop initial tag table, merged in this order: the process tags, the
// settings, the OPEN_ copy, the PID_ copy followed by the tuning, the statistics keys of CV1,
// OPEN_CV1 and PID_CV1, then RunCount and the spare tags. The loop copies of plant_model are
// derived by renaming.
SingleLoopTables single_loop_tables(ctlkit::PlantTable plant_model,
                                    const ctlkit::DataMap& process_ini_dict,
                                    const ctlkit::DataMap& settings,
                                    const ctlkit::DataMap& pid_tuning);

// How one program builds its sequences and names its two settings.
struct SingleLoopRecipe {
    std::uint32_t seed;
    FilterCoefficients noise;
    DisturbanceRecipe disturbance;
    std::string noise_setting;  // standard deviation of the measurement noise
    std::string random_switch;  // above 0.5 DV1 follows dv1
};

// The single-loop programs' sequences differ only in the seed and the slow factors:
// v1 filtered with (1, −0.5, 0.3) over (1, noise_factors[0])·(1, noise_factors[1]);
// dv1 the slow component, (1, 0.7, −0.1) over (1, slow_factors[0])·(1, slow_factors[1]), plus
// 10 times the fast one, (1, 0.7, −0.1) over (1, −0.15)·(1, −0.19), made mean-free and of unit
// standard deviation, plus dv1_offset.
SingleLoopRecipe single_loop_recipe(std::uint32_t seed, std::array<double, 2> noise_factors,
                                    std::array<double, 2> slow_factors, double dv1_offset,
                                    std::string noise_setting, std::string random_switch);

class SingleLoopSim : public StatefulSim {
  public:
    static constexpr std::int64_t N = 100000;

  protected:
    // Builds, in this order: the base with sim_ini_dict, plant_open, plant, plant_pid, pid, the
    // generator seeded once, v1 from its first batch, dv1 from the next two, the windows.
    // program names the states the model saves.
    SingleLoopSim(std::string program, const SingleLoopTables& tables,
                  const SingleLoopRecipe& recipe);

    // The first part of every step: the sequence index, the noise map (one sample for all three
    // copies, so they differ only by how their MV is set), the random disturbance, the PID.
    // Returns the noise map for the plants.
    const ctlkit::DataMap& begin_step(ctlkit::DataMap& data);
    // The last part: the statistics of CV1, OPEN_CV1 and PID_CV1 in this order, then RunCount.
    void end_step(ctlkit::DataMap& data);
    // The plants, the PID, the generator and the windows.
    std::vector<NamedPart> state_parts() override;

    ctlkit::MIMOSim plant_open;
    ctlkit::MIMOSim plant;
    ctlkit::MIMOSim plant_pid;
    ctlkit::PID pid;

  private:
    NormalSource _random;
    std::string _noise_setting;
    std::string _random_switch;

  public:
    // Drawn from _random in this order, so their declaration order fixes the sequences.
    const std::vector<double> v1;   // measurement noise: mean 0, standard deviation 1
    const std::vector<double> dv1;  // random disturbance: standard deviation 1 around DV1

  private:
    OutputStatistics CV1std_10min{"CV1"};
    OutputStatistics OPEN_CV1std_10min{"OPEN_CV1"};
    OutputStatistics PID_CV1std_10min{"PID_CV1"};
    ctlkit::DataMap _noise{{"CV1", 0.0}, {"OPEN_CV1", 0.0}, {"PID_CV1", 0.0}};
};

}  // namespace models
