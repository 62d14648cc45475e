#pragma once
// Step responses of single paths through the plant simulator, for the tests of this folder.
#include <vector>

#include "ctlkit/mimo_sim.hpp"

namespace ctlkit_test {

inline ctlkit::TransferFunction tf(std::vector<double> num, std::vector<double> den,
                                   double delay = 0.0, double integral = 0.0) {
    return {.num_s = std::move(num),
            .den_s = std::move(den),
            .iodelay_s = delay,
            .IntegralMark = integral};
}

// Outputs of runs 1..runs after a unit step of MV1 (index 0 unused, so response[m] is run m).
inline std::vector<double> step_response(const ctlkit::TransferFunction& path, double Ts,
                                         int runs) {
    const ctlkit::DataMap ini{{"MV1", 0}, {"CV1", 0}};
    ctlkit::MIMOSim sim({{"CV1", {{"MV1", path}}}}, ini, Ts);
    const ctlkit::DataMap stepped{{"MV1", 1}, {"CV1", 0}};
    std::vector<double> response{0.0};
    for (int m = 1; m <= runs; ++m) {
        response.push_back(sim.run(stepped, {}).at("CV1"));
    }
    return response;
}

}  // namespace ctlkit_test
