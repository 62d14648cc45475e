#pragma once
// Exact zero-order-hold discretisation of one continuous path with dead time, shared by c2d and
// the plant simulators. Internal to the library.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ctlkit::detail {

// The names an error message uses for the arguments: c2d says "den", a plant table says
// "den_s of CV1/MV1".
struct ArgumentNames {
    std::string num = "num";
    std::string den = "den";
    std::string delay = "delay";
    std::string where;  // " of CV1/MV1", or empty
};

// Sampled model of y = e^(-delay·s)·num(s)/den(s)·u for an input held over each period.
// With delay = d·Ts + rho (0 <= rho < Ts), u[k] the input held over [k·Ts, (k+1)·Ts):
//   x[k+1] = Phi·x[k] + Gamma0·u[k-d] + Gamma1·u[k-d-1]
//   y((k+1)·Ts) = C·x[k+1] + D·u[k+1-d-(rho > 0)]
// In the output equation a simulator that has just read u[k] cannot know u[k+1]; it takes u[k]
// there, the value that the input keeps until it is next set (feedthrough_lag says how far back
// from the newest input the output's direct term reads). Matrices are row-major, n×n for Phi.
struct ZohPath {
    std::size_t n = 0;
    std::vector<double> Phi;
    std::vector<double> Gamma0;
    std::vector<double> Gamma1;  // all zero when rho == 0
    std::vector<double> C;
    double D = 0.0;
    std::size_t d = 0;
    bool fractional = false;  // rho > 0
    std::size_t feedthrough_lag = 0;
};

// Throws std::invalid_argument naming the offending argument (empty or improper ratio, no
// non-zero denominator coefficient, a coefficient that is not finite, a negative or non-finite
// delay, Ts <= 0).
ZohPath discretise_zoh(const std::vector<double>& num, const std::vector<double>& den, double delay,
                       double Ts, const ArgumentNames& names);

}  // namespace ctlkit::detail
