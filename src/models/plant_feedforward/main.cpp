#include <memory>

#include "models/program.hpp"
#include "plant_feedforward/dv_prd.hpp"

int main(int argc, char** argv) {
    return models::run_model_program(
        argc, argv,
        []() -> std::unique_ptr<ctlkit::Simulink> {
            auto DV_process = std::make_unique<plant_feedforward::DV_Prd>();
            return DV_process;
        },
        "S7");
}
