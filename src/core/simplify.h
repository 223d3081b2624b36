// Line simplifiers. Each returns a KeepMask of series.size flags and works in
// a plane whose time axis is shifted to start at 0 and stretched to
// `time_scale` units, with raw values on the other axis. They rely on the
// caller's validation (size >= 1, strictly increasing timestamps, finite
// values) and check none of it. Only std::bad_alloc escapes.
#pragma once

#include <cstdint>

#include "types.h"

namespace taverlin {

// Ramer-Douglas-Peucker: keeps the farthest point of a segment (distance to
// the closed segment, lowest index among equal distances) while that distance
// is strictly greater than `epsilon`. A negative epsilon keeps every point;
// NaN or +inf keeps only the two ends.
KeepMask simplify_rdp(const SeriesView& series, double epsilon, double time_scale);

// Visvalingam-Whyatt: removes the interior point of smallest effective area
// until min(n, max(n_out, 2)) points remain. Equal areas are ordered by the
// heap discipline alone, so the exact push/pop rules decide which points stay.
KeepMask simplify_vw(const SeriesView& series, std::uint64_t n_out, double time_scale);

// RDP with its tolerance bisected so that at most max(n_out, 2) points remain
// (all points when that target is at least n).
KeepMask simplify_rdpn(const SeriesView& series, std::uint64_t n_out, double time_scale);

}  // namespace taverlin
