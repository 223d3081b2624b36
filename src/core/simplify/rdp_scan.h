// The farthest-point scan shared by RDP's selection and its reach map: one
// kernel per vector level, picked once and called through a pointer. Every
// kernel finds the same point at the same distance, to the last bit.
// Internal to simplify/.
#pragma once

#include <cstddef>

#include "base/cpu.h"

namespace taverlin {

// The farthest interior point of one segment and its distance. A segment
// whose every distance is 0 or NaN reports distance 0 at first + 1.
struct Farthest {
    double distance;
    std::size_t index;
};

// A kernel: the farthest of the plane's points (time[i], value[i]) strictly
// between `first` and `last` (at least one lies between), by distance to the
// closed segment between those two, the lowest index among equal distances.
// `slack` is what stretch_times returned for these times. Every kernel gives
// the same result.
using ScanFunction = Farthest (*)(const double*, const double*, std::size_t, std::size_t, double);

// The slack for a series whose coordinates (stretched times and values) are
// at most `magnitude` in absolute value; +inf where the bounds do not hold
// (squares that could overflow, or a non-finite stretched time) and the
// exact scan must do all the work.
double bound_slack(double magnitude);

// The scan of `level`, or of the widest level this build and processor
// support when that is narrower.
ScanFunction pick_scan(VectorLevel level);
ScanFunction pick_scan();

}  // namespace taverlin
