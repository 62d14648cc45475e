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
    _KP = KP;
    _TI = TI;
    _TD = TD;
    _N = N;
}

void PID::setOPHighLowLimit(double OP_HI, double OP_LO) {
    _OP_HI = OP_HI;
    _OP_LO = OP_LO;
}

// Raised to LO first, then lowered to HI: with HI below LO the result is HI.
double PID::_clamp(double value) const {
    return std::min(std::max(value, _OP_LO), _OP_HI);
}

// Derivative of the measurement (a set-point change gives no kick), through a first-order filter
// of time constant TD/N, discretised backward so that it is stable for every TS.
double PID::_derivative(double PV) const {
    if (!(_TD > 0.0) || !(_N > 0.0)) {
        return 0.0;
    }
    const double Tf = _TD / _N;
    return (Tf * _D - _KP * _TD * (PV - _pv_prev)) / (Tf + _TS);
}

double PID::run(int MODE, double SP, double PV, double TV) {
    const double e = SP - PV;
    if (!_started || MODE != 1) {
        // Manual, or the first call: remember where the loop is, so that the next automatic
        // step changes the output only by integral action on the error it sees then.
        _started = true;
        _e_prev = e;
        _pv_prev = PV;
        _D = 0.0;
        _positional = false;
        if (MODE != 1) {
            _last_output = _clamp(TV);
            return _last_output;
        }
    }
    const double D = _derivative(PV);
    double u;
    if (_TI > 0.0) {
        _positional = false;
        u = TV + _KP * ((e - _e_prev) + (_TS / _TI) * e) + (D - _D);
    } else {
        // Without integral action a velocity form would keep whatever a clamp cut off; hold the
        // bias the output had when integral action stopped, or when someone overwrote it.
        if (!_positional || TV != _last_output) {
            _bias = TV - _KP * _e_prev - _D;
            _positional = true;
        }
        u = _bias + _KP * e + D;
    }
    _e_prev = e;
    _pv_prev = PV;
    _D = D;
    _last_output = _clamp(u);
    return _last_output;
}

PID::State PID::save_state() const {
    return {.KP = _KP,
            .TI = _TI,
            .TD = _TD,
            .N = _N,
            .OP_HI = _OP_HI,
            .OP_LO = _OP_LO,
            .started = _started,
            .e_prev = _e_prev,
            .pv_prev = _pv_prev,
            .D = _D,
            .positional = _positional,
            .bias = _bias,
            .last_output = _last_output};
}

void PID::load_state(const State& state) {
    _KP = state.KP;
    _TI = state.TI;
    _TD = state.TD;
    _N = state.N;
    _OP_HI = state.OP_HI;
    _OP_LO = state.OP_LO;
    _started = state.started;
    _e_prev = state.e_prev;
    _pv_prev = state.pv_prev;
    _D = state.D;
    _positional = state.positional;
    _bias = state.bias;
    _last_output = state.last_output;
}

}  // namespace ctlkit
