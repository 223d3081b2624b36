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

void interpolate_many(const SeriesView& series, const std::int64_t* t, std::size_t count, double* out) {
    const std::size_t n = series.size;
    if (n == 0) {
        throw std::invalid_argument("taverlin: empty ts");
    }
    const std::int64_t* ts = series.timestamps;
    for (std::size_t i = 1; i < n; ++i) {
        if (ts[i] < ts[i - 1]) {
            for (std::size_t q = 0; q < count; ++q) {
                out[q] = interpolate_at(series, t[q]);
            }
            return;
        }
    }
    // On ascending timestamps the largest i <= n - 2 with ts[i] <= t is one
    // index, however it is found: the bracket, and so the result, equal
    // interpolate_at's binary search.
    const double* values = series.values;
    std::size_t left = 0;
    for (std::size_t q = 0; q < count; ++q) {
        const std::int64_t at = t[q];
        if (at <= ts[0]) {
            out[q] = values[0];
            continue;
        }
        if (at >= ts[n - 1]) {
            out[q] = values[n - 1];
            continue;
        }
        if (at < ts[left]) {
            left = 0;
        }
        // Gallop forward while ts[left] <= at holds, then bisect the last
        // step: a few probes for the next query of an ascending run.
        std::size_t step = 1;
        while (step <= n - 2 - left && ts[left + step] <= at) {
            left += step;
            step *= 2;
        }
        std::size_t hi = step - 1 < n - 2 - left ? left + step - 1 : n - 2;
        while (left < hi) {
            const std::size_t mid = left + (hi - left + 1) / 2;
            if (at < ts[mid]) {
                hi = mid - 1;
            } else {
                left = mid;
            }
        }
        out[q] = interpolate_between(at, ts[left], ts[left + 1], values[left], values[left + 1]);
    }
}

}  // namespace taverlin
