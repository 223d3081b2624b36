// Linear interpolation on a series, and the interpolation rule that the
// error measures share with it.
//
// In this layer rather than with the bound search: the module's interpolate
// and the error the pipeline reports are built on it, and the searches above
// use it from here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/types.h"

namespace taverlin {

// a - b, exact, rounded once to a double. Subtracting in int64 would
// overflow for spans beyond 2^63 - 1 ns, which the stream format allows.
inline double time_difference(std::int64_t a, std::int64_t b) {
    const auto ua = static_cast<std::uint64_t>(a);
    const auto ub = static_cast<std::uint64_t>(b);
    return a >= b ? static_cast<double>(ua - ub) : -static_cast<double>(ub - ua);
}

// The value at t on the line through (t_left, y_left) and (t_right, y_right).
// Both time differences are formed exactly before conversion, so nearby
// samples keep full precision at epoch-nanosecond magnitudes.
inline double interpolate_between(std::int64_t t, std::int64_t t_left, std::int64_t t_right, double y_left,
                                  double y_right) {
    const double fraction = time_difference(t, t_left) / time_difference(t_right, t_left);
    return fraction * (y_right - y_left) + y_left;
}

// The piecewise-linear curve through `series` at t, held constant before the
// first and after the last sample. Timestamps are expected ascending but not
// checked. Throws std::invalid_argument("taverlin: empty ts") for an empty
// series; reads series.values at indices below series.size only.
double interpolate_at(const SeriesView& series, std::int64_t t);

// interpolate_at for `count` query times at once, into `out`, bit for bit.
// Queries in ascending order cost a step forward each. From the first query
// out of order on, each looks its bracket up in an index of the series (16
// bytes a point, at most 64 MiB) when there are at least an eighth as many
// queries left as points, and bisects the series otherwise. Timestamps that are not ascending are answered one query at
// a time by interpolate_at itself, so even a damaged series gives its results.
void interpolate_many(const SeriesView& series, const std::int64_t* t, std::size_t count, double* out);

}  // namespace taverlin
