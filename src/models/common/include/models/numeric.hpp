#pragma once
// Small numerical helpers the model programs build their sequences with.
#include <cstddef>
#include <span>
#include <vector>

namespace models {

// Difference-equation filter: divides through by a[0] (a[0] == 0 throws std::invalid_argument),
// zero initial state, any lengths of a and b.
std::vector<double> lfilter(std::span<const double> b, std::span<const double> a,
                            std::span<const double> x);
// The same, filtering a sequence nobody needs afterwards in its own storage: a model's long noise
// sequences then take one buffer each instead of two.
std::vector<double> lfilter(std::span<const double> b, std::span<const double> a,
                            std::vector<double>&& x);
// Product of two polynomials, highest power first (the convolution of the two vectors).
std::vector<double> polymul(std::span<const double> p, std::span<const double> q);
double mean(std::span<const double> x);
// Population standard deviation (divisor n).
double pstd(std::span<const double> x);
// n points from a to b, both ends included.
std::vector<double> linspace(double a, double b, std::size_t n);

}  // namespace models
