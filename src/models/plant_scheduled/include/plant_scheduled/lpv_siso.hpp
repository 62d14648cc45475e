#pragma once
// Four identical single loops, A to D, whose dynamics drift with a periodic working value: each
// loop is a scheduled plant blending a fast, oscillatory, high-gain local model identified at the
// working value 80 with a slow, first-order, unit-gain one identified at 120. The loops share one
// disturbance DV1 and one measurement-noise sample per step.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ctlkit/data_map.hpp"
#include "ctlkit/lpv_plant_sim.hpp"
#include "ctlkit/plant_table.hpp"
#include "models/stateful_sim.hpp"

namespace plant_scheduled {

// Length of the two random tables; the noise and the disturbance repeat after N steps.
inline constexpr std::size_t N = 200000;
inline constexpr std::uint32_t seed = 285891;

// Both tables come from one generator seeded with `seed`: the noise takes the first batch of N
// deviates, the disturbance the second, so the order of drawing fixes both.
struct RandomTables {
    std::vector<double> v1;   // coloured measurement noise, unit standard deviation, mean kept
    std::vector<double> dv1;  // coloured disturbance around its working level 20
};
// Built on first use, then the same object for the life of the process.
const RandomTables& random_tables();

// The working-value profile, 1600 points: 500 at 80, a ramp to 120, 500 at 120, a ramp back.
const std::vector<double>& MW();

// Initial value of every tag, in the order the tags are published.
const ctlkit::DataMap& sim_ini_dict();

// The tags a client may write, in table order: what the step reads from outside.
std::vector<std::string> writable_tags();

// Local paths at the two operating points: the MV path at 80 is second order with a zero
// (underdamped, gain about 7.5); the other three are first-order lags.
extern const ctlkit::TransferFunction cv1_mv1_w1;
extern const ctlkit::TransferFunction cv1_dv1_w1;
extern const ctlkit::TransferFunction cv1_mv1_w2;
extern const ctlkit::TransferFunction cv1_dv1_w2;

inline constexpr std::array<std::string_view, 4> letters{"A", "B", "C", "D"};

// The eight local plant tables keyed "W<p>_<x>": { CV1_<x>: { MV1_<x>, DV1 } } of local model p
// (1 at the working value 80, 2 at 120) for the loop letter x.
const std::map<std::string, ctlkit::PlantTable>& yu_model();

class LPVSISO : public models::StatefulSim {
  public:
    LPVSISO();

    static constexpr int W1 = 80;
    static constexpr int W2 = 120;
    static constexpr std::array<std::string_view, 4> plant_letters = letters;

    // The scheduled plant of one loop: local model 1 at W1 and local model 2 at W2.
    static ctlkit::LPVPlantSim make_plant(std::string_view letter);

  protected:
    void task() override;
    // The four scheduled plants.
    std::vector<models::NamedPart> state_parts() override;

  private:
    ctlkit::LPVPlantSim plant_A;
    ctlkit::LPVPlantSim plant_B;
    ctlkit::LPVPlantSim plant_C;
    ctlkit::LPVPlantSim plant_D;
    // One-entry noise maps { CV1_<x>: v1 of the step }, in letter order, kept to spare a
    // map per plant and step.
    std::array<ctlkit::DataMap, 4> _noise;
};

}  // namespace plant_scheduled
