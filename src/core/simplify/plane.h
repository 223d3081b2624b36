// The plane in which both simplifiers measure: time on one axis, stretched to
// the width of the value range, raw values on the other. Stretching makes a
// distance or an area weigh time and value alike whatever the units.
//
// The simplify layer: which points of a series to keep, on plain arrays and
// with no notion of a stream. The plane (this file, its time axis in
// time_axis.cpp), Ramer-Douglas-Peucker by tolerance and to a count (rdp.h:
// selection in rdp.cpp, the farthest-point scans of every vector level in
// rdp_scan.cpp, the shared split tree in reach_map.h) and
// Visvalingam-Whyatt (vw.h). It uses base/ only.
#pragma once

#include <cstdint>

#include "base/types.h"

namespace taverlin {

// The width of the time axis for a series whose values span `value_range`
// (largest minus smallest, finite and >= 0): that range, raised to 1 below 1
// so that a flat or nearly flat series keeps a usable time axis. The result
// is what the simplifiers accept as `time_scale`: finite and at least 1.
inline double time_scale_for(double value_range) {
    return value_range < 1.0 ? 1.0 : value_range;
}

// The time coordinate of the plane: a timestamp converted to double, shifted
// so that the first sits at 0, then stretched so that the last sits at
// `time_scale`. Conversion comes before any subtraction so that differences
// are taken between the very floats that positions are built from; one
// multiplication by a precomputed factor, because dividing each point by the
// span would round differently.
struct TimeAxis {
    double origin = 0.0;
    double scale = 1.0;

    double at(std::int64_t timestamp) const { return (static_cast<double>(timestamp) - origin) * scale; }
};

// The axis of a series of size >= 1. When all timestamps round to one double
// the span is 0 and no stretch is possible: every shifted time is then 0, and
// only values separate the points.
inline TimeAxis time_axis(const SeriesView& series, double time_scale) {
    const double origin = static_cast<double>(series.timestamps[0]);
    const double span = static_cast<double>(series.timestamps[series.size - 1]) - origin;
    return TimeAxis{origin, span > 0.0 ? time_scale / span : 1.0};
}

}  // namespace taverlin
