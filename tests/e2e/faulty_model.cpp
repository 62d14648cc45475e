// A model program for the tests of the gateway task's failure handling. Its step fails while the
// tag FAIL is above 0.5, after writing BEFORE and before writing AFTER and RunCount. With the
// environment variable E2E_BROKEN_MODEL set, building the model fails, as a rejected plant table
// would.
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "ctlkit/simulink.hpp"
#include "models/program.hpp"

namespace {

class FaultyModel : public ctlkit::Simulink {
  public:
    FaultyModel()
        : Simulink(ctlkit::DataMap{{"FAIL", 0.0}, {"BEFORE", 0.0}, {"AFTER", 0.0}, {"RunCount", 0}},
                   1.0) {
        if (std::getenv("E2E_BROKEN_MODEL") != nullptr) {
            throw std::invalid_argument("den_s of CV1/MV1 has no non-zero coefficient");
        }
    }

  protected:
    void task() override {
        ctlkit::DataMap& data = get_data();
        auto count = static_cast<double>(get_task_count());
        data.set("BEFORE", count);
        if (data.at("FAIL") > 0.5) {
            data.at("NO_SUCH_TAG") += 1;
        }
        data.set("AFTER", count);
        data.set("RunCount", count);
    }
};

}  // namespace

int main(int argc, char** argv) {
    return models::run_model_program(
        argc, argv, [] { return std::make_unique<FaultyModel>(); }, "F1");
}
