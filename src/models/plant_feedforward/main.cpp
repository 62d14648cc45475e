// The disturbance-prediction plant program: its model instance, DV_process, is a DV_Prd built
// before anything else; its group is S7 unless --group says otherwise.
#include "models/program.hpp"
#include "plant_feedforward/dv_prd.hpp"

int main(int argc, char** argv) {
    return models::run_model_program<plant_feedforward::DV_Prd>(argc, argv, "S7");
}
