// The fractionator program: its model instance, Fractionator, is a ShellSim built before anything
// else; its group is S1 unless --group says otherwise.
#include "fractionator/fractionator.hpp"
#include "models/program.hpp"

int main(int argc, char** argv) {
    return models::run_model_program<fractionator::ShellSim>(argc, argv, "S1");
}
