// The coupled 2x3 plant program; its group is S1 unless --group says otherwise.
#include <memory>

#include "models/plant_coupled.hpp"
#include "models/program.hpp"

int main(int argc, char** argv) {
    return models::run_model_program(
        argc, argv,
        [] {
            auto MIMOModel_2x3 = std::make_unique<models::coupled::Sim>();
            return MIMOModel_2x3;
        },
        "S1");
}
