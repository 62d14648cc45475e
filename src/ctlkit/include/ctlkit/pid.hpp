#pragma once
// Discrete PID on a tracking value: the output is built from the current output TV, so it is
// bumpless after an outside overwrite and cannot wind up.
namespace ctlkit {

class PID {
  public:
    explicit PID(double TS);
    void setPIDParam(double KP, double TI, double TD, double N);
    void setOPHighLowLimit(double OP_HI, double OP_LO);
    // MODE 1 is automatic; any other mode returns TV clamped and keeps the state for a
    // bumpless return. The result is always within the limits (raised to LO, then lowered to HI).
    double run(int MODE, double SP, double PV, double TV);

    // The tuning, the limits and the memory of the previous call.
    struct State {
        double KP, TI, TD, N, OP_HI, OP_LO;
        bool started;
        double e_prev, pv_prev, D;
        bool positional;
        double bias, last_output;
    };
    State save_state() const;
    // Any state is one this controller can hold: nothing to check.
    void check_state(const State&) const {}
    void load_state(const State& state);

  private:
    double _clamp(double value) const;
    double _derivative(double PV) const;

    double _TS;
    double _KP = 1.0, _TI = 0.0, _TD = 0.0, _N = 10.0;
    double _OP_HI = 100.0, _OP_LO = 0.0;
    bool _started = false;
    double _e_prev = 0.0;
    double _pv_prev = 0.0;
    double _D = 0.0;           // derivative part of the output, filtered
    bool _positional = false;  // no integral action: hold a bias
    double _bias = 0.0;
    double _last_output = 0.0;
};

template <class Visitor>
void fields(Visitor& visit, PID::State& state) {
    visit("KP", state.KP);
    visit("TI", state.TI);
    visit("TD", state.TD);
    visit("N", state.N);
    visit("OP_HI", state.OP_HI);
    visit("OP_LO", state.OP_LO);
    visit("started", state.started);
    visit("e_prev", state.e_prev);
    visit("pv_prev", state.pv_prev);
    visit("D", state.D);
    visit("positional", state.positional);
    visit("bias", state.bias);
    visit("last_output", state.last_output);
}

}  // namespace ctlkit
