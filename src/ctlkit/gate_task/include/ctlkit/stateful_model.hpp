#pragma once
// A model whose whole state can be saved between two steps and restored exactly, so that the
// steps after a restore repeat bit for bit. The gateway task answers the gateway's save_state and
// load_state with it.
#include <nlohmann/json.hpp>

namespace ctlkit {

class StatefulModel {
  public:
    virtual ~StatefulModel() = default;
    // The whole state, naming the program and the format it is written in.
    virtual nlohmann::json snapshot() const = 0;
    // Reads and checks all of the state before changing anything: a state of another program or
    // format, or one that is malformed or does not fit the model, throws std::exception with a
    // message saying what is wrong, and the model stays as it was.
    virtual void restore(const nlohmann::json& state) = 0;
};

}  // namespace ctlkit
