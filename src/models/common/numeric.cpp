#include "models/numeric.hpp"

#include <array>
#include <cmath>
#include <stdexcept>

namespace models {

std::vector<double> lfilter(std::span<const double> b, std::span<const double> a,
                            std::span<const double> x) {
    if (a.empty() || a[0] == 0.0) {
        throw std::invalid_argument("lfilter: a[0] must be non-zero");
    }
    if (b.empty()) {
        throw std::invalid_argument("lfilter: b must not be empty");
    }
    // Transposed direct form II over coefficients normalised by a[0] and padded to one length:
    // the same arithmetic order as the reference filter, so the coloured sequences agree with it
    // to the last bit.
    const std::size_t order = std::max(a.size(), b.size());
    std::vector<double> bn(order, 0.0);
    std::vector<double> an(order, 0.0);
    for (std::size_t i = 0; i < b.size(); ++i) {
        bn[i] = a[0] == 1.0 ? b[i] : b[i] / a[0];
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        an[i] = a[0] == 1.0 ? a[i] : a[i] / a[0];
    }
    std::vector<double> z(order, 0.0);  // z[order-1] stays 0: it keeps the loop uniform
    std::vector<double> y(x.size());
    for (std::size_t k = 0; k < x.size(); ++k) {
        const double xn = x[k];
        const double yn = z[0] + bn[0] * xn;
        for (std::size_t n = 0; n + 2 < order; ++n) {
            z[n] = z[n + 1] + bn[n + 1] * xn - an[n + 1] * yn;
        }
        if (order > 1) {
            z[order - 2] = bn[order - 1] * xn - an[order - 1] * yn;
        }
        y[k] = yn;
    }
    return y;
}

std::vector<double> polymul(std::span<const double> p, std::span<const double> q) {
    if (p.empty() || q.empty()) {
        return {};
    }
    std::vector<double> result(p.size() + q.size() - 1, 0.0);
    for (std::size_t i = 0; i < p.size(); ++i) {
        for (std::size_t j = 0; j < q.size(); ++j) {
            result[i + j] += p[i] * q[j];
        }
    }
    return result;
}

namespace {

// Eight independent partial sums: the additions no longer wait on each other, which makes the
// ten-minute statistics of a model step several times faster than one running sum, and the
// rounding error is no worse.
template <typename Term>
double lane_sum(std::span<const double> x, Term term) {
    constexpr std::size_t lanes = 8;
    std::array<double, lanes> partial{};
    std::size_t i = 0;
    for (; i + lanes <= x.size(); i += lanes) {
        for (std::size_t lane = 0; lane < lanes; ++lane) {
            partial[lane] += term(x[i + lane]);
        }
    }
    double tail = 0.0;
    for (; i < x.size(); ++i) {
        tail += term(x[i]);
    }
    return ((partial[0] + partial[4]) + (partial[1] + partial[5])) +
           ((partial[2] + partial[6]) + (partial[3] + partial[7])) + tail;
}

void require_values(std::span<const double> x, const char* what) {
    if (x.empty()) {
        throw std::invalid_argument(std::string(what) + " of an empty sequence");
    }
}

}  // namespace

double mean(std::span<const double> x) {
    require_values(x, "mean");
    return lane_sum(x, [](double v) { return v; }) / static_cast<double>(x.size());
}

double pstd(std::span<const double> x) {
    require_values(x, "pstd");
    const double m = mean(x);
    const double squares = lane_sum(x, [m](double v) {
        const double d = v - m;
        return d * d;
    });
    return std::sqrt(squares / static_cast<double>(x.size()));
}

std::vector<double> linspace(double a, double b, std::size_t n) {
    std::vector<double> points(n);
    if (n == 0) {
        return points;
    }
    points[0] = a;
    if (n == 1) {
        return points;
    }
    const double step = (b - a) / static_cast<double>(n - 1);
    for (std::size_t i = 1; i + 1 < n; ++i) {
        points[i] = a + static_cast<double>(i) * step;
    }
    points[n - 1] = b;  // the end is exact, not a + (n-1)·step rounded
    return points;
}

}  // namespace models
