#pragma once
// Three identical single loops, A to C, sharing one disturbance DV1 made of an unmeasured part
// (coloured noise around 20) and a predictable part: the measured leading disturbance DV0 passed
// through the discrete lag G0 and offset by 30. DV0, the predictable part and DV1 are published
// every step, so a feedforward scheme can anticipate DV1 from DV0. The measurement noise is zero.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ctlkit/data_map.hpp"
#include "ctlkit/mimo_sim.hpp"
#include "ctlkit/plant_table.hpp"
#include "models/stateful_sim.hpp"

namespace plant_feedforward {

// Length of every random table; all disturbance sequences repeat after N steps.
inline constexpr std::size_t N = 200000;
inline constexpr std::uint32_t seed = 28897;

// The model table of loop x: { CV1_<x>: { MV1_<x>, DV1 } }, the same numbers for every loop.
ctlkit::PlantTable plant_model(std::string_view letter);

// Built in this order from one generator seeded with `seed`, one batch of N deviates each for
// v1, dv1_part1 and dv0, so the order of drawing fixes every sequence.
struct DisturbanceTables {
    std::vector<double> v1;         // zero: the noise batch is drawn and then scaled by 0
    std::vector<double> dv1_part1;  // unmeasured part, coloured noise around 20
    std::vector<double> dv0;        // measured leading disturbance
    std::vector<double> G0num;      // zero-order-hold equivalent of 2/(30 s + 1), dead time 15,
    std::vector<double> G0den;      // in powers of the unit delay
    std::vector<double> dv1_sim;    // G0's response to dv0, plus 30
    std::vector<double> dv1;        // dv1_part1 + dv1_sim
};
// Built on first use, then the same object for the life of the process.
const DisturbanceTables& tables();

// Initial value of every tag, in the order the tags are published.
const ctlkit::DataMap& sim_ini_dict();

// The tags a client may write, in table order: what the step reads from outside.
std::vector<std::string> writable_tags();

class DV_Prd : public models::StatefulSim {
  public:
    DV_Prd();

  protected:
    void task() override;
    // The three loops' plants.
    std::vector<models::NamedPart> state_parts() override;

  private:
    ctlkit::MIMOSim plantA;
    ctlkit::MIMOSim plantB;
    ctlkit::MIMOSim plantC;
    // One-entry noise maps { CV1_<x>: v1 of the step }, in loop order, kept to spare a map per
    // plant and step.
    std::array<ctlkit::DataMap, 3> _noise;
};

}  // namespace plant_feedforward
