#pragma once
// The entry every model program shares: build the model first (a failure ends the program with
// one line on standard error), then parse --port and --group, then run the gateway task.
#include <functional>
#include <memory>
#include <string>

#include "ctlkit/simulink.hpp"

namespace models {

using ModelFactory = std::function<std::unique_ptr<ctlkit::Simulink>()>;

int run_model_program(int argc, char** argv, const ModelFactory& make_model,
                      const std::string& default_group);

}  // namespace models
