#pragma once
// The integrating (level-like) plant: MV1 and DV1 set the rate at which CV1 moves. Three copies
// as in the training plant, each published CV passed through its own anti-windup limiter at 0
// and 100.
#include <string>
#include <vector>

#include "models/single_loop.hpp"
#include "plant_integrating/anti_windup_limiter.hpp"

namespace plant_integrating {

// The program's tables (plant_model, its loop copies, sim_ini_dict), built on first use.
const models::SingleLoopTables& tables();

// The tags a client may write, in table order: what the step reads from outside.
std::vector<std::string> writable_tags();

class SISOSim : public models::SingleLoopSim {
  public:
    SISOSim();

  protected:
    void task() override;
    // The shared single-loop parts and the three limiters.
    std::vector<models::NamedPart> state_parts() override;

  private:
    AntiWindupLimter limiter1;  // open loop
    AntiWindupLimter limiter2;  // PID loop
    AntiWindupLimter limiter3;  // outside-control loop
};

}  // namespace plant_integrating
