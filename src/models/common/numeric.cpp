#include "models/numeric.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace models {

namespace {

// Transposed direct form II over coefficients normalised by a[0] and padded to one length, the
// arithmetic of the usual scientific filter routine, so sequences coloured here and there agree to
// the last bit. The state z[order-1] stays 0; it keeps the recursion uniform.
template <typename Coefficients>
void filter_into(const Coefficients& b, const Coefficients& a, Coefficients z,
                 std::span<const double> x, std::span<double> y) {
    const std::size_t order = b.size();
    for (std::size_t k = 0; k < x.size(); ++k) {
        const double xn = x[k];
        const double yn = z[0] + b[0] * xn;
        for (std::size_t n = 0; n + 2 < order; ++n) {
            z[n] = z[n + 1] + b[n + 1] * xn - a[n + 1] * yn;
        }
        if (order > 1) {
            z[order - 2] = b[order - 1] * xn - a[order - 1] * yn;
        }
        y[k] = yn;
    }
}

// The noise filters of the models are of order two: fixed-size arrays let the compiler keep
// coefficients and state in registers, several times faster on 100,000-sample sequences, with the
// same arithmetic.
template <std::size_t Order>
void fixed_order_filter(const std::vector<double>& bn, const std::vector<double>& an,
                        std::span<const double> x, std::span<double> y) {
    std::array<double, Order> b{};
    std::array<double, Order> a{};
    std::copy(bn.begin(), bn.end(), b.begin());
    std::copy(an.begin(), an.end(), a.begin());
    filter_into(b, a, std::array<double, Order>{}, x, y);
}

}  // namespace

namespace {

// y may be x itself: each input sample is read before its output is written.
void filter(std::span<const double> b, std::span<const double> a, std::span<const double> x,
            std::span<double> y) {
    if (a.empty() || a[0] == 0.0) {
        throw std::invalid_argument("lfilter: a[0] must be non-zero");
    }
    if (b.empty()) {
        throw std::invalid_argument("lfilter: b must not be empty");
    }
    const std::size_t order = std::max(a.size(), b.size());
    std::vector<double> bn(order, 0.0);
    std::vector<double> an(order, 0.0);
    for (std::size_t i = 0; i < b.size(); ++i) {
        bn[i] = b[i] / a[0];
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        an[i] = a[i] / a[0];
    }
    switch (order) {
        case 1:
            fixed_order_filter<1>(bn, an, x, y);
            break;
        case 2:
            fixed_order_filter<2>(bn, an, x, y);
            break;
        case 3:
            fixed_order_filter<3>(bn, an, x, y);
            break;
        default:
            filter_into(bn, an, std::vector<double>(order, 0.0), x, y);
    }
}

}  // namespace

std::vector<double> lfilter(std::span<const double> b, std::span<const double> a,
                            std::span<const double> x) {
    std::vector<double> y(x.size());
    filter(b, a, x, y);
    return y;
}

std::vector<double> lfilter(std::span<const double> b, std::span<const double> a,
                            std::vector<double>&& x) {
    std::vector<double> y = std::move(x);
    filter(b, a, y, y);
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

// Eight independent partial sums, held as four pairs in SSE2 registers: the additions no longer
// wait on each other, which makes the ten-minute statistics of a model step several times faster
// than one running sum, and the rounding error is no worse. The partial sums combine in a fixed
// order, so the result does not depend on the machine.
using Pair = double __attribute__((vector_size(16)));

Pair load_pair(const double* at) {
    Pair values;
    std::memcpy(&values, at, sizeof values);
    return values;
}

template <typename Term>
double lane_sum(std::span<const double> x, Term term) {
    // Four named accumulators, so that they stay in registers.
    Pair p0 = {};
    Pair p1 = {};
    Pair p2 = {};
    Pair p3 = {};
    const double* data = x.data();
    std::size_t i = 0;
    for (; i + 8 <= x.size(); i += 8) {
        p0 += term(load_pair(data + i));
        p1 += term(load_pair(data + i + 2));
        p2 += term(load_pair(data + i + 4));
        p3 += term(load_pair(data + i + 6));
    }
    double tail = 0.0;
    for (; i < x.size(); ++i) {
        const Pair value = {x[i], 0.0};
        tail += term(value)[0];
    }
    const Pair sum = (p0 + p2) + (p1 + p3);
    return (sum[0] + sum[1]) + tail;
}

void require_values(std::span<const double> x, const char* what) {
    if (x.empty()) {
        throw std::invalid_argument(std::string(what) + " of an empty sequence");
    }
}

}  // namespace

double mean(std::span<const double> x) {
    require_values(x, "mean");
    return lane_sum(x, [](Pair v) { return v; }) / static_cast<double>(x.size());
}

double pstd(std::span<const double> x) {
    require_values(x, "pstd");
    const double m = mean(x);
    const double squares = lane_sum(x, [m](Pair v) {
        const Pair d = v - m;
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
