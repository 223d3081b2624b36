// The two error measures of a compression, both on the piecewise-linear
// curve through the retained points that interpolate.h defines: how far the
// simplification strays (which sizes the quantisation grid), and how far the
// decoded series strays (the reported max_error).
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "types.h"

namespace taverlin {

// The largest vertical distance of a dropped point from the line through its
// retained neighbours, on the unquantised values; 0 when nothing was dropped.
// `mask` belongs to `series` and keeps both ends; the kept arrays hold its
// retained points in order.
double max_deviation(const SeriesView& series, const KeepMask& mask, const std::vector<std::int64_t>& kept_timestamps,
                     const std::vector<double>& kept_values);

// The largest |v - r| over the series, r being the value at that timestamp of
// the line through the retained points (held constant outside them), with
// the retained values as the decoder rebuilds them. 0 for an empty side.
// The pass ends at the first error above `stop_above`, which it returns: a
// search only needs to know that a candidate misses its bound.
double measure_max_error(const SeriesView& series, const std::vector<std::int64_t>& kept_timestamps,
                         const std::vector<double>& dequantised,
                         double stop_above = std::numeric_limits<double>::infinity());

}  // namespace taverlin
