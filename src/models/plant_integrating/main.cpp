// The integrating plant program: its model instance, plant_integrating, is a SISOSim built before
// anything else; its group is S1 unless --group says otherwise.
#include "models/program.hpp"
#include "plant_integrating/plant_integrating.hpp"

int main(int argc, char** argv) {
    return models::run_model_program<plant_integrating::SISOSim>(argc, argv, "S1");
}
