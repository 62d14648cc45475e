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

    // The tuning, the limits and the memory of the previous call: everything but the period.
    struct State {
        double KP = 1.0, TI = 0.0, TD = 0.0, N = 10.0;
        double OP_HI = 100.0, OP_LO = 0.0;
        bool started = false;
        double e_prev = 0.0;
        double pv_prev = 0.0;
        double D = 0.0;           // derivative part of the output, filtered
        bool positional = false;  // no integral action: hold a bias
        double bias = 0.0;
        double last_output = 0.0;
    };
    State save_state() const { return _state; }
    // Any state is one this controller can hold: nothing to check.
    void check_state(const State&) const {}
    void load_state(const State& state) { _state = state; }

  private:
    double _clamp(double value) const;
    double _derivative(double PV) const;

    double _TS;
    State _state;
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
