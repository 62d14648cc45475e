#pragma once
// The coupled plant: two manipulated inputs and one disturbance acting on three outputs, one
// path with a negative gain; built like the fractionator (main and open copy, shared noise,
// optional random disturbance, ten-minute statistics), noise-free and undisturbed at start.
#include <string>
#include <vector>

#include "ctlkit/data_map.hpp"
#include "models/twin_copy.hpp"

namespace plant_coupled {

// The program's tables (plant_model, plant_model_OPEN, sim_ini_dict), built on first use.
const models::TwinCopyTables& tables();

// The tags a client may write, in table order: what the step reads from outside.
std::vector<std::string> writable_tags();

class Sim : public models::TwinCopySim {
  public:
    Sim();

    const std::vector<double> dv1;  // random disturbance: standard deviation 1, mean near 33

  protected:
    void task() override;

  private:
    ctlkit::DataMap _dv_dict{{"DV1", 0.0}};
};

}  // namespace plant_coupled
