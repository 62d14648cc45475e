#include "zoh.hpp"

#include <Eigen/Dense>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <unsupported/Eigen/MatrixFunctions>

namespace ctlkit::detail {

namespace {

// A dead time of more sampling periods than this is a unit mistake, not a plant; refusing it
// keeps the delay lines from taking all memory.
constexpr double max_delay_periods = 1e6;
// A dead time this close to a whole number of periods is that number: 0.3 / 0.1 is
// 2.9999999999999996 in binary, and it would otherwise become 2 periods plus an almost whole one.
constexpr double whole_period_tolerance = 1e-9;

[[noreturn]] void fail(const std::string& what) {
    throw std::invalid_argument(what);
}

std::string number_text(double value) {
    std::ostringstream text;
    text.precision(17);
    text << value;
    return text.str();
}

// Coefficients with the leading zeros dropped; throws for an empty list or a non-finite entry.
std::vector<double> significant(const std::vector<double>& coefficients, const std::string& name,
                                const std::string& where) {
    if (coefficients.empty()) {
        fail(name + where + " is empty");
    }
    for (double c : coefficients) {
        if (!std::isfinite(c)) {
            fail(name + where + " has a coefficient that is not finite");
        }
    }
    std::size_t first = 0;
    while (first < coefficients.size() && coefficients[first] == 0.0) {
        ++first;
    }
    return {coefficients.begin() + static_cast<std::ptrdiff_t>(first), coefficients.end()};
}

struct DelaySplit {
    std::size_t d;
    double rho;
};

DelaySplit split_delay(double delay, double Ts, const ArgumentNames& names) {
    if (!(Ts > 0.0) || !std::isfinite(Ts)) {
        fail("Ts must be a positive number, got " + number_text(Ts));
    }
    if (!(delay >= 0.0) || !std::isfinite(delay)) {
        fail(names.delay + names.where + " must be a non-negative number, got " +
             number_text(delay));
    }
    const double periods = delay / Ts;
    if (periods > max_delay_periods) {
        fail(names.delay + names.where + " is " + number_text(periods) +
             " sampling periods, more than " + number_text(max_delay_periods));
    }
    const double nearest = std::round(periods);
    if (std::abs(periods - nearest) <= whole_period_tolerance * std::max(1.0, nearest)) {
        return {static_cast<std::size_t>(nearest), 0.0};
    }
    const double whole = std::floor(periods);
    return {static_cast<std::size_t>(whole), delay - whole * Ts};
}

struct Held {
    Eigen::MatrixXd Phi;    // e^(A·t)
    Eigen::VectorXd Gamma;  // ∫0^t e^(A·s) ds · B
};

// One matrix exponential of [[A, B], [0, 0]]·t gives both blocks without inverting A, which is
// singular for integrating paths.
Held hold_over(const Eigen::MatrixXd& A, const Eigen::VectorXd& B, double t) {
    const Eigen::Index n = A.rows();
    Eigen::MatrixXd M = Eigen::MatrixXd::Zero(n + 1, n + 1);
    M.topLeftCorner(n, n) = A * t;
    M.topRightCorner(n, 1) = B * t;
    const Eigen::MatrixXd E = M.exp();
    return {E.topLeftCorner(n, n), E.topRightCorner(n, 1)};
}

std::vector<double> to_vector(const Eigen::MatrixXd& m) {
    std::vector<double> v;
    v.reserve(static_cast<std::size_t>(m.size()));
    for (Eigen::Index r = 0; r < m.rows(); ++r) {
        for (Eigen::Index c = 0; c < m.cols(); ++c) {
            v.push_back(m(r, c));
        }
    }
    return v;
}

}  // namespace

ZohPath discretise_zoh(const std::vector<double>& num, const std::vector<double>& den, double delay,
                       double Ts, const ArgumentNames& names) {
    const std::vector<double> b_raw = significant(num, names.num, names.where);
    const std::vector<double> a_raw = significant(den, names.den, names.where);
    if (a_raw.empty()) {
        fail(names.den + names.where + " has no non-zero coefficient");
    }
    if (b_raw.size() > a_raw.size()) {
        fail(names.num + "/" + names.den + names.where + " is improper: numerator degree " +
             std::to_string(b_raw.size() - 1) + " exceeds denominator degree " +
             std::to_string(a_raw.size() - 1));
    }
    const DelaySplit split = split_delay(delay, Ts, names);

    // Controllable canonical form of num/den with the denominator made monic.
    const std::size_t n = a_raw.size() - 1;
    std::vector<double> a(n + 1);
    std::vector<double> b(n + 1, 0.0);
    for (std::size_t i = 0; i <= n; ++i) {
        a[i] = a_raw[i] / a_raw[0];
    }
    for (std::size_t i = 0; i < b_raw.size(); ++i) {
        b[n + 1 - b_raw.size() + i] = b_raw[i] / a_raw[0];
    }
    ZohPath path;
    path.n = n;
    path.d = split.d;
    path.fractional = split.rho > 0.0;
    path.feedthrough_lag = path.fractional ? split.d : (split.d == 0 ? 0 : split.d - 1);
    path.D = b[0];
    path.C.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        path.C[i] = b[i + 1] - a[i + 1] * b[0];
    }
    if (n == 0) {
        return path;
    }
    const auto dim = static_cast<Eigen::Index>(n);
    Eigen::MatrixXd A = Eigen::MatrixXd::Zero(dim, dim);
    for (Eigen::Index j = 0; j < dim; ++j) {
        A(0, j) = -a[static_cast<std::size_t>(j) + 1];
    }
    for (Eigen::Index i = 1; i < dim; ++i) {
        A(i, i - 1) = 1.0;
    }
    const Eigen::VectorXd B = Eigen::VectorXd::Unit(dim, 0);

    const Held whole = hold_over(A, B, Ts);
    path.Phi = to_vector(whole.Phi);
    if (!path.fractional) {
        path.Gamma0 = to_vector(whole.Gamma);
        path.Gamma1.assign(n, 0.0);
        return path;
    }
    // Over one period the delayed input is the older sample for rho, then the newer one.
    const Held late = hold_over(A, B, Ts - split.rho);
    const Held early = hold_over(A, B, split.rho);
    path.Gamma0 = to_vector(late.Gamma);
    path.Gamma1 = to_vector(late.Phi * early.Gamma);
    return path;
}

}  // namespace ctlkit::detail
