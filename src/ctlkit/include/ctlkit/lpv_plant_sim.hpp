#pragma once
// Scheduled plant: several local plant tables, each at an operating point, all run every step on
// the same inputs; the output is their weighted sum (weights linear between neighbouring
// operating points, clamped beyond the outermost ones) plus the noise.
#include <map>
#include <memory>
#include <vector>

#include "ctlkit/data_map.hpp"
#include "ctlkit/mimo_sim.hpp"
#include "ctlkit/plant_table.hpp"

namespace ctlkit {

class LPVPlantSim {
  public:
    explicit LPVPlantSim(const DataMap& ini_value_dict);
    // Throws std::invalid_argument for a repeated plant_id or a table whose output tags differ
    // from the plants already added.
    void addPlant(int plant_id, double operating_point, const PlantTable& yu_model_tf, double Ts);
    const DataMap& operator()(double working_value, const DataMap& u_Value_Dict,
                              const DataMap& v_Value_Dict);
    std::map<int, double> get_current_plant_weight_dict() const;

    // Each local plant's state and weight, in ascending order of operating point. The blended
    // outputs are not kept, every call rewrites them all.
    struct State {
        std::vector<MIMOSim::State> plants;
        std::vector<double> weights;
    };
    State save_state() const;
    // Throws std::invalid_argument naming the local plant whose state does not fit.
    void check_state(const State& state) const;
    void load_state(const State& state);

  private:
    struct LocalPlant {
        int plant_id;
        double operating_point;
        MIMOSim sim;
    };
    DataMap _ini;
    std::vector<LocalPlant> _plants;
    std::map<int, double> _weights;
    DataMap _output;
    std::vector<double> _output_ini;  // initial value of each output, in output order
};

template <class Visitor>
void fields(Visitor& visit, LPVPlantSim::State& state) {
    visit("plants", state.plants);
    visit("weights", state.weights);
}

}  // namespace ctlkit
