/*
 * Turns a continuous transfer function with a dead time into a discrete one in powers of z^-1 by
 * zero-order hold. discretise_zoh supplies the sampled path: Phi, Gamma0, Gamma1, C, D, the
 * whole-sample delay d, and whether a fractional delay remains. c2d builds the denominator and the
 * adjugate matrices together in one loop, assembles the numerator from them, and prepends d zeros.
 * The helpers work on row-major n×n matrices stored as flat vectors.
 */
#include "ctlkit/c2d.hpp"

#include <stdexcept>
#include <string>

#include "zoh.hpp"

namespace ctlkit {

namespace {

using Matrix = std::vector<double>;  // row-major n×n

// Plain product p·q in i-k-j order, so the inner loop walks rows of q and r contiguously; both
// inputs must hold n*n values.
Matrix multiply(const Matrix& p, const Matrix& q, std::size_t n) {
    Matrix r(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t k = 0; k < n; ++k) {
            for (std::size_t j = 0; j < n; ++j) {
                r[i * n + j] += p[i * n + k] * q[k * n + j];
            }
        }
    }
    return r;
}

// Computes the scalar row·m·column, the C·M·Gamma term of one numerator coefficient; with n = 0 it
// returns 0.
double row_times_matrix_times_column(const std::vector<double>& row, const Matrix& m,
                                     const std::vector<double>& column, std::size_t n) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            sum += row[i] * m[i * n + j] * column[j];
        }
    }
    return sum;
}

}  // namespace

// The transfer function of the sampled state-space path. Faddeev-LeVerrier gives the
// characteristic polynomial of Phi and the adjugate of (zI - Phi) as matrix coefficients M_k of
// z^(n-k), so numerator and denominator come out in powers of z^-1 directly.
DiscreteTf c2d(const std::vector<double>& num, const std::vector<double>& den, double delay,
               double Ts, std::string_view method) {
    if (method != "zoh") {
        throw std::invalid_argument("method \"" + std::string(method) +
                                    "\" is unknown; the only method is \"zoh\"");
    }
    const detail::ZohPath path = detail::discretise_zoh(num, den, delay, Ts, {});
    const std::size_t n = path.n;

    std::vector<double> characteristic(n + 1, 0.0);  // coefficient of z^-j
    std::vector<Matrix> adjugate;                    // adjugate[k-1] multiplies z^-k
    characteristic[0] = 1.0;
    Matrix identity(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        identity[i * n + i] = 1.0;
    }
    Matrix M = identity;
    // Each pass stores M_k, then sets a_k = -trace(Phi·M_k)/k; for k > 1, M_k is Phi·M_(k-1) +
    // a_(k-1)·I. Example n = 1, Phi = [p]: M_1 = [1] and a_1 = -p, so den = {1, -p}, that is 1 - p
    // z^-1.
    for (std::size_t k = 1; k <= n; ++k) {
        if (k > 1) {
            M = multiply(path.Phi, M, n);
            for (std::size_t i = 0; i < n; ++i) {
                M[i * n + i] += characteristic[k - 1];
            }
        }
        adjugate.push_back(M);
        const Matrix PhiM = multiply(path.Phi, M, n);
        double trace = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            trace += PhiM[i * n + i];
        }
        characteristic[k] = -trace / static_cast<double>(k);
    }

    // With a fractional delay the D term moves one sample later. The Gamma1 terms land one slot
    // after the Gamma0 terms and reach index n+1, hence n+2 slots.
    const std::size_t direct_shift = path.fractional ? 1 : 0;
    std::vector<double> numerator(n + 2, 0.0);
    for (std::size_t j = 0; j <= n; ++j) {
        numerator[j + direct_shift] += path.D * characteristic[j];
    }
    for (std::size_t k = 1; k <= n; ++k) {
        numerator[k] += row_times_matrix_times_column(path.C, adjugate[k - 1], path.Gamma0, n);
        if (path.fractional) {
            numerator[k + 1] +=
                row_times_matrix_times_column(path.C, adjugate[k - 1], path.Gamma1, n);
        }
    }
    // Without a fractional part the last slot stays zero and is dropped, so num and den both have
    // n+1 coefficients before the delay.
    if (!path.fractional) {
        numerator.pop_back();
    }
    DiscreteTf result;
    // Each whole-sample delay becomes one leading zero, a factor z^-1.
    result.num.assign(path.d, 0.0);
    result.num.insert(result.num.end(), numerator.begin(), numerator.end());
    result.den = std::move(characteristic);
    return result;
}

}  // namespace ctlkit
