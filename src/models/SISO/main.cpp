// The SISO training plant program: its model instance, TrainingSISO, is a SISOSim built before
// anything else; its group is S1 unless --group says otherwise.
#include "SISO/siso.hpp"
#include "models/program.hpp"

int main(int argc, char** argv) {
    return models::run_model_program<siso::SISOSim>(argc, argv, "S1");
}
