// The quantisation grid: retained values become unsigned codes on a uniform
// grid of 2^quant_bits - 1 steps from the smallest to the largest retained
// value, and codes become values again by the one rebuild rule below, which
// the encoder's error measure and the stream decoder share bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/types.h"

namespace taverlin {

// The bit count whose grid covers `value_range` in steps of at most
// `quant_tolerance`: ceil(log2(ceil(value_range / quant_tolerance) + 1)),
// clamped to 1..32. A small negative tolerance follows the same formula; one
// that gives no finite count (zero, NaN, a negative one with ratio <= -1, or
// a ratio that overflows) gets 32 bits, the finest grid the stream holds.
int quant_bits_for(double value_range, double quant_tolerance);

// (2^quant_bits - 1) as a double: the number of grid steps. No writer
// produces more than 32 bits; a stored 64 or more would need a shift by the
// full width (undefined), so those saturate at 2^64 - 1, the value the
// formula approaches.
double quant_numerator(unsigned quant_bits);

// Codes per unit of value: steps over the range. Both sides form it with this
// one division, from the same two numbers.
inline double grid_scale(unsigned quant_bits, double value_range) {
    return quant_numerator(quant_bits) / value_range;
}

// The rebuild rule. Division, not multiplication by the reciprocal: the
// encoder measures its error on what the decoder will compute, so both must
// round identically.
inline double dequantise(double code, double quant_scale, double value_min) {
    return code / quant_scale + value_min;
}

// Rebuilds `count` values in place from their codes (already converted to
// double, which is exact for 32-bit codes) with dequantise(), in lanes as
// wide as the processor has; every lane width gives the same bits.
void dequantise_in_place(double* codes, std::size_t count, double quant_scale, double value_min);

// Whether a grid with these fields rebuilds every value as value_min. A NaN
// range is not flat.
constexpr bool is_flat(unsigned quant_bits, double value_range) {
    return value_range <= 0.0 || quant_bits == 0;
}

// Quantises `count` >= 1 finite values. A constant series gets quant_bits 1,
// value_range 0.0 and every code 0. `dequantised` holds exactly what the
// decoder will rebuild from the codes.
QuantisedValues quantise_values(const double* kept_values, std::size_t count, double quant_tolerance);

// The same into `out`, whose buffers are reused: a search that quantises
// many candidates allocates (and the kernel clears) its pages once.
void quantise_values(const double* kept_values, std::size_t count, double quant_tolerance, QuantisedValues& out);

}  // namespace taverlin
