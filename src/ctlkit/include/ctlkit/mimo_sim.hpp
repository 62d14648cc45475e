#pragma once
// Simulator of a plant table: every path discretised exactly (zero-order hold, exact dead time),
// in deviation form around the initial values, so it starts and stays in steady state.
#include <cstddef>
#include <memory>
#include <vector>

#include "ctlkit/data_map.hpp"
#include "ctlkit/plant_table.hpp"

namespace ctlkit {

class MIMOSim {
  public:
    // Throws std::invalid_argument naming output and input for a bad entry, or naming a tag of
    // the table that ini has no value for.
    MIMOSim(const PlantTable& table, const DataMap& ini, double Ts);
    ~MIMOSim();
    MIMOSim(MIMOSim&&) noexcept;
    MIMOSim& operator=(MIMOSim&&) noexcept;

    // Advances one period. Reads every input tag from u_Value_Dict (MissingTag if absent);
    // returns every output tag in table order, each plus its v_Value_Dict entry (0 if none).
    // The returned map is the simulator's own and is overwritten by the next run.
    const DataMap& run(const DataMap& u_Value_Dict, const DataMap& v_Value_Dict);

    // Everything a run depends on besides the coefficients: the path states and the input delay
    // lines with their newest slot. The outputs of the last run are not kept, every run rewrites
    // them all.
    struct State {
        std::vector<double> states;
        std::vector<double> history;
        std::size_t head = 0;
    };
    State save_state() const;
    // Throws std::invalid_argument when the state does not fit this plant's paths and delay lines.
    void check_state(const State& state) const;
    // Checks, then restores; a state that does not fit changes nothing.
    void load_state(const State& state);

  private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

template <class Visitor>
void fields(Visitor& visit, MIMOSim::State& state) {
    visit("states", state.states);
    visit("history", state.history);
    visit("head", state.head);
}

}  // namespace ctlkit
