// Value quantisation: retained values become unsigned codes on a uniform grid
// of 2^quant_bits - 1 steps from the smallest to the largest retained value.
#pragma once

#include <cstddef>

#include "types.h"

namespace taverlin {

// The bit count whose grid covers `value_range` in steps of at most
// `quant_tolerance`, between 1 and 32. A tolerance that gives no finite count
// (zero, NaN, a negative one with ratio <= -1, or a ratio that overflows)
// gets 32 bits, the finest grid the stream holds.
int quant_bits_for(double value_range, double quant_tolerance);

// Quantises `count` >= 1 finite values. A constant series gets quant_bits 1,
// value_range 0.0 and every code 0. `dequantised` holds exactly what the
// decoder will rebuild from the codes.
QuantisedValues quantise_values(const double* kept_values, std::size_t count, double quant_tolerance);

}  // namespace taverlin
