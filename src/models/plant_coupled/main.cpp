// The coupled 2x3 plant program: its model instance, MIMOModel_2x3, is a Sim built before anything
// else; its group is S1 unless --group says otherwise.
#include "models/program.hpp"
#include "plant_coupled/plant_coupled.hpp"

int main(int argc, char** argv) {
    return models::run_model_program<plant_coupled::Sim>(argc, argv, "S1");
}
