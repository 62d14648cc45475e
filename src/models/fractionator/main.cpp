// The fractionator program; its group is S1 unless --group says otherwise.
#include <memory>

#include "models/fractionator.hpp"
#include "models/program.hpp"

int main(int argc, char** argv) {
    return models::run_model_program(
        argc, argv,
        [] {
            auto Fractionator = std::make_unique<models::fractionator::ShellSim>();
            return Fractionator;
        },
        "S1");
}
