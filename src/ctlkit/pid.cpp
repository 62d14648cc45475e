#include "ctlkit/pid.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace ctlkit {

PID::PID(double TS) : _TS(TS) {
    if (!(TS > 0.0)) {
        throw std::invalid_argument("TS must be positive, got " + std::to_string(TS));
    }
}

void PID::setPIDParam(double KP, double TI, double TD, double N) {
    _state.KP = KP;
    _state.TI = TI;
    _state.TD = TD;
    _state.N = N;
}

void PID::setOPHighLowLimit(double OP_HI, double OP_LO) {
    _state.OP_HI = OP_HI;
    _state.OP_LO = OP_LO;
}

// Raised to LO first, then lowered to HI: with HI below LO the result is HI.
double PID::_clamp(double value) const {
    return std::min(std::max(value, _state.OP_LO), _state.OP_HI);
}

// Derivative of the measurement (a set-point change gives no kick), through a first-order filter
// of time constant TD/N, discretised backward so that it is stable for every TS.
double PID::_derivative(double PV) const {
    if (!(_state.TD > 0.0) || !(_state.N > 0.0)) {
        return 0.0;
    }
    const double Tf = _state.TD / _state.N;
    return (Tf * _state.D - _state.KP * _state.TD * (PV - _state.pv_prev)) / (Tf + _TS);
}

double PID::run(int MODE, double SP, double PV, double TV) {
    const double e = SP - PV;
    if (!_state.started || MODE != 1) {
        // Manual, or the first call: remember where the loop is, so that the next automatic
        // step changes the output only by integral action on the error it sees then.
        _state.started = true;
        _state.e_prev = e;
        _state.pv_prev = PV;
        _state.D = 0.0;
        _state.positional = false;
        if (MODE != 1) {
            _state.last_output = _clamp(TV);
            return _state.last_output;
        }
    }
    const double D = _derivative(PV);
    double u;
    if (_state.TI > 0.0) {
        _state.positional = false;
        u = TV + _state.KP * ((e - _state.e_prev) + (_TS / _state.TI) * e) + (D - _state.D);
    } else {
        // Without integral action a velocity form would keep whatever a clamp cut off; hold the
        // bias the output had when integral action stopped, or when someone overwrote it.
        if (!_state.positional || TV != _state.last_output) {
            _state.bias = TV - _state.KP * _state.e_prev - _state.D;
            _state.positional = true;
        }
        u = _state.bias + _state.KP * e + D;
    }
    _state.e_prev = e;
    _state.pv_prev = PV;
    _state.D = D;
    _state.last_output = _clamp(u);
    return _state.last_output;
}

}  // namespace ctlkit
