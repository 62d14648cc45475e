#pragma once
// The entry every model program shares: build the model first (a failure ends the program with
// one line on standard error), then parse --port and --group, then run the gateway task.
#include <concepts>
#include <functional>
#include <memory>
#include <string>

#include "ctlkit/simulink.hpp"

namespace models {

using ModelFactory = std::function<std::unique_ptr<ctlkit::Simulink>()>;

int run_model_program(int argc, char** argv, const ModelFactory& make_model,
                      const std::string& default_group);

// The entry of a program whose model instance is a default-constructed Model.
template <std::derived_from<ctlkit::Simulink> Model>
int run_model_program(int argc, char** argv, const std::string& default_group) {
    return run_model_program(
        argc, argv, [] { return std::make_unique<Model>(); }, default_group);
}

}  // namespace models
