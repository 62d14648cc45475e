#pragma once
// The gateway task: connects to opcgate's model port, registers the model's group with all of its
// tags, and steps the model once per sampling period, exchanging tags with the gateway.
#include <string>

#include "ctlkit/simulink.hpp"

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
    std::string _host;
};

}  // namespace ctlkit
