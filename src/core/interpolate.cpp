#include "interpolate.h"

#include <stdexcept>

namespace taverlin {

double interpolate_at(const SeriesView& series, std::int64_t t) {
    const std::size_t n = series.size;
    if (n == 0) {
        throw std::invalid_argument("taverlin: empty ts");
    }
    const std::int64_t* ts = series.timestamps;
    if (t <= ts[0]) {
        return series.values[0];
    }
    if (t >= ts[n - 1]) {
        return series.values[n - 1];
    }
    // The largest i <= n - 2 with ts[i] <= t. For unsorted timestamps it still
    // ends inside 0 .. n - 2; a zero divisor then gives inf or NaN, not a trap.
    std::size_t lo = 0;
    std::size_t hi = n - 2;
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo + 1) / 2;
        if (t < ts[mid]) {
            hi = mid - 1;
        } else {
            lo = mid;
        }
    }
    return interpolate_between(t, ts[lo], ts[lo + 1], series.values[lo], series.values[lo + 1]);
}

}  // namespace taverlin
