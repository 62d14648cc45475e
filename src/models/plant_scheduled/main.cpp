#include <memory>

#include "models/program.hpp"
#include "plant_scheduled/lpv_siso.hpp"

int main(int argc, char** argv) {
    return models::run_model_program(
        argc, argv,
        []() -> std::unique_ptr<ctlkit::Simulink> {
            auto LPV_SISO_process = std::make_unique<plant_scheduled::LPVSISO>();
            return LPV_SISO_process;
        },
        "LPV1");
}
