// Ramer-Douglas-Peucker selection, by tolerance and by a target count.
//
// Each decision compares a scanned distance exactly against the tolerance;
// rdp_scan.cpp says why that arithmetic is fixed to the last bit, and the
// count-driven search settles its tolerance on the reach map
// (reach_map.cpp).
//
// tests/native/plain.h keeps the straightforward versions, and the
// differential test compares both on generated series.

#include "simplify/rdp.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "base/cpu.h"
#include "base/large_buffer.h"
#include "simplify/rdp_scan.h"
#include "simplify/reach_map.h"

namespace taverlin {

namespace {

// A pending piece of the polyline: the points strictly between `first` and
// `last` are still undecided, both ends are already kept.
struct Segment {
    std::size_t first;
    std::size_t last;
};

// One RDP selection into `keep` (n zero flags). Requires n >= 3.
void rdp_select(const double* time, const double* value, std::size_t n, double epsilon, ScanFunction scan, double slack,
                KeepMask& keep) {
    keep[0] = 1;
    keep[n - 1] = 1;
    std::vector<Segment> stack;
    stack.push_back(Segment{0, n - 1});
    while (!stack.empty()) {
        const Segment segment = stack.back();
        stack.pop_back();
        if (segment.first + 1 >= segment.last) {
            continue;
        }
        const Farthest farthest = scan(time, value, segment.first, segment.last, slack);
        if (farthest.distance > epsilon) {
            keep[farthest.index] = 1;
            // Each half depends only on its own ends, so the order does not
            // affect the result; pushing the right half last takes it next.
            stack.push_back(Segment{segment.first, farthest.index});
            stack.push_back(Segment{farthest.index, segment.last});
        }
    }
}

KeepMask rdp_with(const SeriesView& series, double epsilon, double time_scale, ScanFunction scan) {
    const std::size_t n = series.size;
    // Every segment's best distance starts at 0, which already exceeds a
    // negative tolerance: every point is kept, one split at a time. Saying
    // so at once spares quadratic work on flat or collinear stretches.
    if (epsilon < 0.0) {
        return KeepMask(n, 1);
    }
    KeepMask keep = make_large<std::uint8_t>(n, 0);
    if (n == 0) {
        return keep;
    }
    keep[0] = 1;
    if (n == 1) {
        return keep;
    }
    keep[n - 1] = 1;
    // No distance is strictly greater than NaN or +inf: only the ends stay.
    if (n == 2 || !(epsilon < std::numeric_limits<double>::infinity())) {
        return keep;
    }
    // Not a vector: every element is written before it is read.
    const std::unique_ptr<double[]> time(new double[n]);
    advise_huge_pages(time.get(), n * sizeof(double));
    const double slack = stretch_times(series, time_scale, time.get());
    rdp_select(time.get(), series.values, n, epsilon, scan, slack, keep);
    return keep;
}

}  // namespace

KeepMask simplify_rdp(const SeriesView& series, double epsilon, double time_scale) {
    return rdp_with(series, epsilon, time_scale, pick_scan());
}

KeepMask simplify_rdp_at_level(const SeriesView& series, double epsilon, double time_scale, VectorLevel level) {
    return rdp_with(series, epsilon, time_scale, pick_scan(level));
}

KeepMask simplify_rdpn(const SeriesView& series, std::uint64_t n_out, double time_scale) {
    return simplify_rdpn_with(series, n_out, time_scale, rdpn_in_order_splits);
}

KeepMask simplify_rdpn_with(const SeriesView& series, std::uint64_t n_out, double time_scale, std::size_t in_order) {
    const std::size_t n = series.size;
    const std::uint64_t target = n_out < 2 ? 2 : n_out;
    if (target >= n) {
        return KeepMask(n, 1);
    }
    // Here n >= 3. Depth-first stages expand the tree without a heap for all
    // but the last few splits, and in series order, where the points are in
    // cache.
    ReachMap tree(series, time_scale, ReachMap::PerSplit{in_order});
    const double tolerance = rdpn_tolerance(tree, n_out, time_scale);
    KeepMask keep = make_large<std::uint8_t>(n, 0);
    keep[0] = 1;
    keep[n - 1] = 1;
    // The tolerance is never below that reach, so every split it keeps has
    // been expanded.
    const std::vector<std::size_t>& points = tree.expanded_points();
    const std::vector<double>& reaches = tree.expanded();
    for (std::size_t k = 0; k < points.size(); ++k) {
        keep[points[k]] = static_cast<std::uint8_t>(reaches[k] > tolerance);
    }
    return keep;
}

}  // namespace taverlin
