#pragma once
// Continuous to discrete conversion of one transfer function with dead time.
#include <string_view>
#include <vector>

namespace ctlkit {

// Coefficients in ascending powers of the unit delay z^-1; den[0] == 1; whole delay samples are
// leading zeros of num.
struct DiscreteTf {
    std::vector<double> num;
    std::vector<double> den;
};

// method "zoh" only. Throws std::invalid_argument saying which argument is wrong.
DiscreteTf c2d(const std::vector<double>& num, const std::vector<double>& den, double delay,
               double Ts, std::string_view method);

}  // namespace ctlkit
