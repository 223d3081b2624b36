// The largest of a run of per-point values, for scans that would otherwise
// wait on one chain of comparisons.
#pragma once

#include <cstddef>

namespace taverlin {

// The largest of values[begin, end), and -1 when that is larger or the run
// is empty. Four maxima are kept apart so that the comparisons do not wait on
// each other. The values must hold no NaN and no -0 (magnitudes, or -1 for
// none): then any grouping gives the same number.
inline double range_maximum(const double* values, std::size_t begin, std::size_t end) {
    double lanes[4] = {-1.0, -1.0, -1.0, -1.0};
    std::size_t i = begin;
    for (; i + 4 <= end; i += 4) {
        for (std::size_t lane = 0; lane < 4; ++lane) {
            lanes[lane] = values[i + lane] > lanes[lane] ? values[i + lane] : lanes[lane];
        }
    }
    for (; i < end; ++i) {
        lanes[0] = values[i] > lanes[0] ? values[i] : lanes[0];
    }
    const double low = lanes[1] > lanes[0] ? lanes[1] : lanes[0];
    const double high = lanes[3] > lanes[2] ? lanes[3] : lanes[2];
    return high > low ? high : low;
}

}  // namespace taverlin
