#pragma once
// The fractionator: seven outputs, three manipulated inputs and two disturbances, every path a
// first-order lag with dead time; a main copy and an open copy side by side, noise on every
// output, optional random disturbances, and ten-minute statistics of all fourteen outputs.
#include <string>
#include <utility>
#include <vector>

#include "ctlkit/data_map.hpp"
#include "models/model_parts.hpp"
#include "models/twin_copy.hpp"

namespace fractionator {

// The program's tables (plant_model, plant_model_OPEN, sim_ini_dict), built on first use.
const models::TwinCopyTables& tables();

// The tags a client may write, in table order: what the step reads from outside.
std::vector<std::string> writable_tags();

// The colouring filters of the seven output noise sequences, in output order.
std::vector<models::FilterCoefficients> noise_filters();

// The random disturbances DV1 and DV2, each around its initial value, in the order they are drawn.
std::vector<std::pair<std::string, models::DisturbanceRecipe>> disturbance_recipes();

class ShellSim : public models::TwinCopySim {
  public:
    ShellSim();

    const models::SequenceMap dv;  // DV1, DV2: random disturbances in engineering units

  protected:
    void task() override;

  private:
    ctlkit::DataMap _dv_dict{{"DV1", 0.0}, {"DV2", 0.0}};
};

}  // namespace fractionator
