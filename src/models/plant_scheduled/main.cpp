// The scheduled plant program: its model instance, LPV_SISO_process, is an LPVSISO built before
// anything else; its group is LPV1 unless --group says otherwise.
#include "models/program.hpp"
#include "plant_scheduled/lpv_siso.hpp"

int main(int argc, char** argv) {
    return models::run_model_program<plant_scheduled::LPVSISO>(argc, argv, "LPV1");
}
