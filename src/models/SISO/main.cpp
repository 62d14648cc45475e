// The SISO training plant program; its group is S1 unless --group says otherwise.
#include <memory>

#include "models/program.hpp"
#include "models/siso.hpp"

int main(int argc, char** argv) {
    return models::run_model_program(
        argc, argv,
        [] {
            auto TrainingSISO = std::make_unique<models::siso::SISOSim>();
            return TrainingSISO;
        },
        "S1");
}
