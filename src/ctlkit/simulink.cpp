#include "ctlkit/simulink.hpp"

#include <stdexcept>
#include <string>

namespace ctlkit {

Simulink::Simulink(const DataMap& data, double Ts) : _data(data), _Ts(Ts) {
    if (!(Ts > 0.0)) {
        throw std::invalid_argument("Ts must be positive, got " + std::to_string(Ts));
    }
}

void Simulink::step() {
    ++_task_count;
    task();
}

}  // namespace ctlkit
