#pragma once
// What the multi-output plants share: a main copy driven from outside and an open copy (every MV
// and CV tag prefixed OPEN_) stepped side by side on the same disturbances and the same noise
// samples, and a ten-minute statistic for every output of both copies.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ctlkit/data_map.hpp"
#include "ctlkit/mimo_sim.hpp"
#include "ctlkit/plant_table.hpp"
#include "models/model_parts.hpp"
#include "models/normal_source.hpp"
#include "models/stateful_sim.hpp"

namespace models {

// One path K·e^(−D·s) / (T·s + 1), written as the tables write it: num_s (0, K), den_s (T, 1).
struct FirstOrderPath {
    double K;
    double T;
    double D;
};

// A plant table whose every path is a first-order lag with dead time; paths[o][i] is the path
// from inputs[i] to outputs[o].
ctlkit::PlantTable first_order_table(std::span<const std::string> outputs,
                                     std::span<const std::string> inputs,
                                     std::span<const std::vector<FirstOrderPath>> paths);

// A twin-copy program's tables: the plant, its OPEN_ copy, the initial tag table.
struct TwinCopyTables {
    ctlkit::PlantTable plant_model;
    ctlkit::PlantTable plant_model_OPEN;
    ctlkit::DataMap sim_ini_dict;
};

// The sections of a twin-copy initial tag table, merged in this order: the process tags, their
// OPEN_ copy, the statistics keys of the main outputs then of the open outputs, the carried
// tags, then RunCount and the spare tags. The open copy of plant_model is derived by renaming.
TwinCopyTables twin_copy_tables(ctlkit::PlantTable plant_model,
                                const ctlkit::DataMap& process_ini_dict,
                                const ctlkit::DataMap& carried);

// A sequence per tag, in a fixed order.
struct TaggedSequence {
    std::string tag;
    std::vector<double> values;
};
using SequenceMap = std::vector<TaggedSequence>;

// Main and open copy of a plant stepped side by side with the same noise samples; each program
// adds its own disturbances.
class TwinCopySim : public StatefulSim {
  public:
    static constexpr std::int64_t N = 100000;

  protected:
    // Builds, in this order: the base with sim_ini_dict, plant, plant_open (both with the
    // sampling time 1, the time unit of the tables), the generator seeded once, v with one batch
    // per output in the plant's output order, the windows. A derived model draws its
    // disturbances from random() afterwards. program names the states the model saves.
    TwinCopySim(std::string program, const TwinCopyTables& tables, std::uint32_t seed,
                std::span<const FilterCoefficients> noise_filters);

    NormalSource& random() { return _random; }
    // The index of this step into every sequence: the step count modulo N.
    std::size_t sequence_index() const { return static_cast<std::size_t>(get_task_count() % N); }
    // The noise map of this step: CV1 … CVn, then OPEN_CV1 … OPEN_CVn, the open output i getting
    // exactly the sample of the main output i; built once, refilled in place.
    const ctlkit::DataMap& noise_map(const ctlkit::DataMap& data);
    // Runs the main copy and merges its outputs, then the open copy (which so sees the same
    // disturbances), then records the statistics of both and writes RunCount.
    void run_copies(ctlkit::DataMap& data, const ctlkit::DataMap& v_dict);
    // Both copies, the generator and every window, each under its statistics tag.
    std::vector<NamedPart> state_parts() override;

    ctlkit::MIMOSim plant;
    ctlkit::MIMOSim plant_open;

  private:
    NormalSource _random;

  public:
    const SequenceMap v;  // CV1 … CVn: output noise, mean 0, standard deviation 1

  private:
    // Windows of the main outputs; the key of window i is CVi followed by "array_10min".
    std::vector<OutputStatistics> cv_array_dict;
    std::vector<OutputStatistics> open_cv_array_dict;
    ctlkit::DataMap _v_dict;
};

}  // namespace models
