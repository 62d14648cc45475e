// The integrating plant program; its group is S1 unless --group says otherwise.
#include <memory>

#include "models/plant_integrating.hpp"
#include "models/program.hpp"

int main(int argc, char** argv) {
    return models::run_model_program(
        argc, argv,
        [] {
            auto plant_integrating = std::make_unique<models::integrating::SISOSim>();
            return plant_integrating;
        },
        "S1");
}
