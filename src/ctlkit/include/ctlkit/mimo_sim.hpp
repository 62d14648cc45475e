#pragma once
// Simulator of a plant table: every path discretised exactly (zero-order hold, exact dead time),
// in deviation form around the initial values, so it starts and stays in steady state.
#include <memory>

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

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

}  // namespace ctlkit
