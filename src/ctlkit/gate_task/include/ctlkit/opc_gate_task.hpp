#pragma once
// The gateway task: connects to opcgate's model port, registers the model's group with all of its
// tags, and steps the model once per sampling period, exchanging tags with the gateway. Between
// steps it saves or restores the model's whole state when the gateway asks and the model is a
// StatefulModel.
#include <string>

#include "ctlkit/simulink.hpp"
#include "ctlkit/stateful_model.hpp"

namespace ctlkit {

class SimulinkOPCGateTask {
  public:
    SimulinkOPCGateTask(int port, std::string group_tag, Simulink& Simulator,
                        std::string host = "127.0.0.1");
    // Blocks until SIGINT or SIGTERM; returns the process exit status.
    int run();

  private:
    int _port;
    std::string _group_tag;
    Simulink& _simulator;
    StatefulModel* _states;  // the same model, when it can save its state; else null
    std::string _host;
};

}  // namespace ctlkit
