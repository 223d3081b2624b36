// Ramer-Douglas-Peucker, by tolerance (simplify_rdp) and with its tolerance
// searched so that at most a target count of points remains (simplify_rdpn).
//
// Both work in the stretched plane of plane.h and return a KeepMask of
// series.size flags. They rely on the caller's validation (size >= 1,
// strictly increasing timestamps, finite values) and check none of it.
// `time_scale` must be what time_scale_for gives for the series' value range:
// finite and at least 1; other scales are outside the contract. Only
// std::bad_alloc escapes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/cpu.h"
#include "base/types.h"

namespace taverlin {

// Keeps the farthest point of a segment (distance to the closed segment,
// lowest index among equal distances) while that distance is strictly
// greater than `epsilon`. A negative epsilon keeps every point; NaN or +inf
// keeps only the two ends.
KeepMask simplify_rdp(const SeriesView& series, double epsilon, double time_scale);

// simplify_rdp with the scan of one vector level, or of the widest level this
// build and processor support where that is narrower: every level must give
// the same mask, and the differential test runs each one.
KeepMask simplify_rdp_at_level(const SeriesView& series, double epsilon, double time_scale, VectorLevel level);

// The plane's time axis for `series` into `time` (series.size doubles) and
// the slack of the scan's bounds; every level gives the same bits.
double stretch_times(const SeriesView& series, double time_scale, double* time,
                     VectorLevel level = widest_vector_level());

// The tolerance search: the bracket starts at [0, time_scale] and is halved
// until its width falls below `rdpn_relative_precision` of its upper end or
// `rdpn_trial_budget` trials have run. A trial keeping at most max(n_out, 2)
// points moves the upper end down; the result is RDP at the final upper end
// (every point when the target is at least n).
inline constexpr int rdpn_trial_budget = 50;
inline constexpr double rdpn_relative_precision = 1e-9;

KeepMask simplify_rdpn(const SeriesView& series, std::uint64_t n_out, double time_scale);

// simplify_rdpn taking the last `in_order` splits of its tree in order of
// reach and the ones before in depth-first stages (simplify_rdpn takes the
// last rdpn_in_order_splits so): every value gives the same mask, and the
// differential test runs several.
inline constexpr std::size_t rdpn_in_order_splits = 2048;
KeepMask simplify_rdpn_with(const SeriesView& series, std::uint64_t n_out, double time_scale, std::size_t in_order);

}  // namespace taverlin
