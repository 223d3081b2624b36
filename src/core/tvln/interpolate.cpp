#include "tvln/interpolate.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>

namespace taverlin {

namespace {

// The largest i in [low, high] with ts[i] <= t, by bisection, taking low for
// granted: ts[low] <= t, or low is where a search must end anyway.
std::size_t last_at_most(const std::int64_t* ts, std::size_t low, std::size_t high, std::int64_t t) {
    while (low < high) {
        const std::size_t mid = low + (high - low + 1) / 2;
        if (t < ts[mid]) {
            high = mid - 1;
        } else {
            low = mid;
        }
    }
    return low;
}

// Where a query out of order starts its search: the time axis between the
// first and the last timestamp cut into equal buckets, each holding the last
// index that lies in an earlier bucket. A query's bucket is found by
// arithmetic that never decreases with time, so every index of an earlier
// bucket has an earlier timestamp and the answer lies at or past the
// bucket's own entry, and at or before the next bucket's. Most buckets hold
// no timestamp at all (four to a point), and their queries need no search.
class BucketIndex {
public:
    // `n` >= 2 ascending timestamps whose first and last differ.
    BucketIndex(const std::int64_t* ts, std::size_t n)
        : ts_(ts),
          first_(ts[0]),
          buckets_(bucket_count(n)),
          scale_(static_cast<double>(buckets_) / time_difference(ts[n - 1], ts[0])),
          starts_(new std::uint32_t[buckets_ + 1]) {
        std::size_t i = 0;
        for (std::size_t b = 0; b <= buckets_; ++b) {
            while (i + 1 <= n - 2 && bucket_of(ts[i + 1]) < b) {
                ++i;
            }
            starts_[b] = static_cast<std::uint32_t>(i);
        }
    }

    // Indices up to n - 2 must fit the entries.
    static bool fits(std::size_t n) { return n - 2 <= std::numeric_limits<std::uint32_t>::max(); }

    // The largest i <= n - 2 with ts[i] <= t, for ts[0] < t < ts[n - 1].
    std::size_t bracket(std::int64_t t) const {
        const std::size_t b = bucket_of(t);
        return last_at_most(ts_, starts_[b], starts_[b + 1], t);
    }

private:
    // Four buckets a point, up to 2^24 (64 MiB of entries): beyond, a bucket
    // holds a few points and its queries bisect them.
    static std::size_t bucket_count(std::size_t n) {
        constexpr std::size_t most = std::size_t{1} << 24;
        return n - 1 < most / 4 ? 4 * (n - 1) : most;
    }

    std::size_t bucket_of(std::int64_t t) const {
        const double x = time_difference(t, first_) * scale_;
        if (!(x > 0.0)) {
            return 0;
        }
        return x < static_cast<double>(buckets_) ? static_cast<std::size_t>(x) : buckets_ - 1;
    }

    const std::int64_t* ts_;
    std::int64_t first_;
    std::size_t buckets_;
    double scale_;
    std::unique_ptr<std::uint32_t[]> starts_;
};

// Below one query in this many points, a query out of order bisects the
// whole series instead of paying for an index of it.
constexpr std::size_t indexed_share = 8;

}  // namespace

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
    const std::size_t lo = last_at_most(ts, 0, n - 2, t);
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
    std::unique_ptr<BucketIndex> index;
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
        if (!index && at < ts[left]) {
            // Out of order: from here on every query looks its bracket up
            // (a walk from the last one would go as far as the order jumps,
            // and mispredict its every step), when enough of them remain to
            // pay for the index.
            if ((count - q) * indexed_share >= n && BucketIndex::fits(n)) {
                index.reset(new BucketIndex(ts, n));
            } else {
                left = 0;
            }
        }
        if (index) {
            const std::size_t i = index->bracket(at);
            out[q] = interpolate_between(at, ts[i], ts[i + 1], values[i], values[i + 1]);
            continue;
        }
        // Gallop forward while ts[left] <= at holds, then bisect the last
        // step: a few probes for the next query of an ascending run.
        std::size_t step = 1;
        while (step <= n - 2 - left && ts[left + step] <= at) {
            left += step;
            step *= 2;
        }
        left = last_at_most(ts, left, step - 1 < n - 2 - left ? left + step - 1 : n - 2, at);
        out[q] = interpolate_between(at, ts[left], ts[left + 1], values[left], values[left + 1]);
    }
}

}  // namespace taverlin
