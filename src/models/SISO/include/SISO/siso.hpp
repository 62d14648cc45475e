#pragma once
// The training plant: a lag with dead time on MV1 and a faster one on the disturbance DV1, run
// as three copies side by side (outside control, open loop, the program's own PID loop) that
// share the disturbance and the measurement-noise sample.
#include <string>
#include <vector>

#include "models/single_loop.hpp"

namespace siso {

// The program's tables (plant_model, its loop copies, sim_ini_dict), built on first use.
const models::SingleLoopTables& tables();

// The tags a client may write, in table order: what the step reads from outside.
std::vector<std::string> writable_tags();

class SISOSim : public models::SingleLoopSim {
  public:
    SISOSim();

  protected:
    void task() override;
};

}  // namespace siso
