#include "tvln/quantise.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "base/cpu.h"
#include "base/large_buffer.h"

namespace taverlin {
namespace {

// One loop, compiled once per lane width: the compiler widens it, and since
// vector division and addition round like their scalar forms, every width
// gives the same bits.
TAVERLIN_ALWAYS_INLINE void dequantise_loop(double* values, std::size_t count, double quant_scale, double value_min) {
    for (std::size_t i = 0; i < count; ++i) {
        values[i] = dequantise(values[i], quant_scale, value_min);
    }
}

void dequantise_scalar(double* values, std::size_t count, double quant_scale, double value_min) {
    dequantise_loop(values, count, quant_scale, value_min);
}

#if TAVERLIN_X86_VECTOR
// AVX2 without FMA: only wider lanes, the same operations.
__attribute__((target("avx2"))) void dequantise_avx2(double* values, std::size_t count, double quant_scale,
                                                     double value_min) {
    dequantise_loop(values, count, quant_scale, value_min);
}
#endif

// std::round of a product that quantisation forms (finite, not negative,
// below 2^32), without a call into the library: the truncation and the
// fraction it leaves are exact, so a tie goes up, away from zero, as with
// std::round.
TAVERLIN_ALWAYS_INLINE std::uint32_t round_to_code(double x) {
    const auto whole = static_cast<std::int64_t>(x);
    const double fraction = x - static_cast<double>(whole);
    return static_cast<std::uint32_t>(whole + (fraction >= 0.5 ? 1 : 0));
}

}  // namespace

int quant_bits_for(double value_range, double quant_tolerance) {
    const double ratio = std::ceil(value_range / quant_tolerance);
    const double bits = std::ceil(std::log2(ratio + 1.0));
    // Clamp as a double: converting an infinite or NaN count to an integer
    // would be undefined.
    if (!std::isfinite(bits)) {
        return 32;
    }
    if (bits < 1.0) {
        return 1;
    }
    if (bits > 32.0) {
        return 32;
    }
    return static_cast<int>(bits);
}

double quant_numerator(unsigned quant_bits) {
    const std::uint64_t numerator = quant_bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << quant_bits) - 1;
    return static_cast<double>(numerator);
}

void dequantise_in_place(double* codes, std::size_t count, double quant_scale, double value_min) {
#if TAVERLIN_X86_VECTOR
    // x86-64's baseline SSE2 lanes are what the scalar form compiles to.
    if (vector_level() == VectorLevel::Avx2) {
        dequantise_avx2(codes, count, quant_scale, value_min);
        return;
    }
#endif
    dequantise_scalar(codes, count, quant_scale, value_min);
}

QuantisedValues quantise_values(const double* kept_values, std::size_t count, double quant_tolerance) {
    QuantisedValues result;
    quantise_values(kept_values, count, quant_tolerance, result);
    return result;
}

void quantise_values(const double* kept_values, std::size_t count, double quant_tolerance, QuantisedValues& out) {
    double minimum = std::numeric_limits<double>::infinity();
    double maximum = -std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < count; ++i) {
        minimum = kept_values[i] < minimum ? kept_values[i] : minimum;
        maximum = kept_values[i] > maximum ? kept_values[i] : maximum;
    }
    const double span = maximum - minimum;

    out.value_min = minimum;
    out.quant_scale = 0.0;
    resize_large(out.codes, count);
    resize_large(out.dequantised, count);
    std::uint32_t* codes = out.codes.data();
    if (!(span > 0.0)) {
        out.quant_bits = 1;
        out.value_range = 0.0;
        std::fill(codes, codes + count, 0U);
        std::fill(out.dequantised.begin(), out.dequantised.end(), minimum);
        return;
    }

    out.value_range = span;
    out.quant_bits = quant_bits_for(span, quant_tolerance);
    out.quant_scale = grid_scale(static_cast<unsigned>(out.quant_bits), span);
    const double scale = out.quant_scale;
    // A subnormal span can overflow the scale to +inf, and a code cannot be
    // formed from inf or NaN: every code stays 0, which rebuilds value_min.
    if (std::isfinite(scale)) {
        for (std::size_t i = 0; i < count; ++i) {
            // (v - min) * scale is at most (2^bits - 1)(1 + 2^-52)^2, which
            // rounds to a code that fits in quant_bits bits.
            codes[i] = round_to_code((kept_values[i] - minimum) * scale);
        }
    } else {
        std::fill(codes, codes + count, 0U);
    }
    double* dequantised = out.dequantised.data();
    for (std::size_t i = 0; i < count; ++i) {
        dequantised[i] = static_cast<double>(codes[i]);
    }
    dequantise_in_place(dequantised, count, scale, minimum);
}

}  // namespace taverlin
