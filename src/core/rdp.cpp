// Ramer-Douglas-Peucker and its count-driven tolerance search.
//
// Every decision here is an exact floating-point comparison of a distance
// against a tolerance, and compressed streams must be reproducible across
// builds. The arithmetic is therefore written out in one fixed order and must
// be kept that way: reassociating a sum, fusing a multiply-add or replacing a
// division by a reciprocal multiplication can move a distance across a
// threshold and change which points survive. The core is built with
// -ffp-contract=off for the same reason. Speed comes from organising the work
// (vector lanes, one shared split tree for the search), never from changing
// an operation.
//
// tests/native/plain.h keeps the straightforward versions, and the
// differential test compares both on generated series.

#include "rdp.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "cpu.h"
#include "plane.h"

namespace taverlin {

namespace {

// ---------------------------------------------------------------------------
// The farthest-point scan
// ---------------------------------------------------------------------------

// The farthest interior point of one segment and its distance. A segment
// whose every distance is 0 or NaN reports distance 0 at first + 1.
struct Farthest {
    double distance;
    std::size_t index;
};

// One lane's work, also used for the tail of a block: the squared distance of
// point i from the closed segment, term by term in the documented order.
// `f < 0 ? 0 : f` keeps a NaN, as the comparison is false for it.
TAVERLIN_ALWAYS_INLINE double squared_distance_to_segment(double ti, double vi, double t_first, double v_first,
                                                          double dt, double dv, double length_sq) {
    double f = ((vi - v_first) * dv + (ti - t_first) * dt) / length_sq;
    f = f < 0.0 ? 0.0 : f;
    f = f > 1.0 ? 1.0 : f;
    const double ev = vi - (v_first + f * dv);
    const double et = ti - (t_first + f * dt);
    return ev * ev + et * et;
}

TAVERLIN_ALWAYS_INLINE double squared_distance_to_point(double ti, double vi, double t_first, double v_first) {
    const double ev = vi - v_first;
    const double et = ti - t_first;
    return ev * ev + et * et;
}

// The one-point-at-a-time form of the scan: the scalar build's kernel and
// the model the vector kernel must match.
Farthest scan_scalar(const double* time, const double* value, std::size_t first, std::size_t last) {
    const double t_first = time[first];
    const double v_first = value[first];
    const double dt = time[last] - t_first;
    const double dv = value[last] - v_first;
    const double length_sq = dt * dt + dv * dv;
    Farthest best{0.0, first + 1};
    for (std::size_t i = first + 1; i < last; ++i) {
        const double x = length_sq != 0.0
                             ? squared_distance_to_segment(time[i], value[i], t_first, v_first, dt, dv, length_sq)
                             : squared_distance_to_point(time[i], value[i], t_first, v_first);
        const double distance = std::sqrt(x);
        if (distance > best.distance) {
            best = Farthest{distance, i};
        }
    }
    return best;
}

using ScanFunction = Farthest (*)(const double*, const double*, std::size_t, std::size_t);

#if TAVERLIN_X86_VECTOR
// Distances are computed a block at a time into a small stack buffer: the
// vector loop cannot pick "the first strictly greater" element, so it keeps
// the block's squared distances and their maximum, and the block is searched
// afterwards only when it beats every earlier block.
constexpr std::size_t block_size = 512;

// The smallest double whose square root rounds to sqrt(x). Square root is
// monotonic, so a point's distance equals the block's best distance exactly
// when its squared distance is at least this bound (and at most the maximum).
// Comparing squared values alone would not do: two different squares can
// share one rounded root, and then the earlier point must win the tie.
double smallest_square_with_root_of(double x) {
    const double root = std::sqrt(x);
    double bound = x;
    while (bound > 0.0) {
        const double below = std::nextafter(bound, 0.0);
        if (std::sqrt(below) != root) {
            break;
        }
        bound = below;
    }
    return bound;
}

// The scan, written once over a GCC vector type of `Lanes` doubles and
// instantiated below for SSE2 and AVX2. Vector division and square root are
// correctly rounded like their scalar forms, so each lane computes exactly
// what the scalar formula computes; FMA is never enabled, and contraction is
// off, so no multiply-add is fused.
template <typename Vec, int Lanes>
TAVERLIN_ALWAYS_INLINE Farthest scan_segment(const double* time, const double* value, std::size_t first,
                                             std::size_t last) {
    const double t_first = time[first];
    const double v_first = value[first];
    const double dt = time[last] - t_first;
    const double dv = value[last] - v_first;
    const double length_sq = dt * dt + dv * dv;

    Vec vt_first, vv_first, vdt, vdv, vlength_sq, zero, one;
    for (int lane = 0; lane < Lanes; ++lane) {
        vt_first[lane] = t_first;
        vv_first[lane] = v_first;
        vdt[lane] = dt;
        vdv[lane] = dv;
        vlength_sq[lane] = length_sq;
        zero[lane] = 0.0;
        one[lane] = 1.0;
    }

    alignas(64) double squares[block_size];
    Farthest best{0.0, first + 1};
    for (std::size_t begin = first + 1; begin < last; begin += block_size) {
        const std::size_t count = std::min(block_size, last - begin);
        const double* t = time + begin;
        const double* v = value + begin;
        // Running maximum from 0 with `x > m ? x : m`: a NaN never replaces it.
        Vec vmax = zero;
        std::size_t i = 0;
        if (length_sq != 0.0) {
            for (; i + Lanes <= count; i += Lanes) {
                Vec ti, vi;
                std::memcpy(&ti, t + i, sizeof ti);
                std::memcpy(&vi, v + i, sizeof vi);
                Vec f = ((vi - vv_first) * vdv + (ti - vt_first) * vdt) / vlength_sq;
                f = f < zero ? zero : f;
                f = f > one ? one : f;
                const Vec ev = vi - (vv_first + f * vdv);
                const Vec et = ti - (vt_first + f * vdt);
                const Vec x = ev * ev + et * et;
                std::memcpy(squares + i, &x, sizeof x);
                vmax = x > vmax ? x : vmax;
            }
            for (; i < count; ++i) {
                squares[i] = squared_distance_to_segment(t[i], v[i], t_first, v_first, dt, dv, length_sq);
            }
        } else {
            // Both ends coincide in the plane: distances to that one point.
            for (; i + Lanes <= count; i += Lanes) {
                Vec ti, vi;
                std::memcpy(&ti, t + i, sizeof ti);
                std::memcpy(&vi, v + i, sizeof vi);
                const Vec ev = vi - vv_first;
                const Vec et = ti - vt_first;
                const Vec x = ev * ev + et * et;
                std::memcpy(squares + i, &x, sizeof x);
                vmax = x > vmax ? x : vmax;
            }
            for (; i < count; ++i) {
                squares[i] = squared_distance_to_point(t[i], v[i], t_first, v_first);
            }
        }
        double block_max = 0.0;
        for (int lane = 0; lane < Lanes; ++lane) {
            block_max = vmax[lane] > block_max ? vmax[lane] : block_max;
        }
        for (std::size_t j = count - count % Lanes; j < count; ++j) {
            block_max = squares[j] > block_max ? squares[j] : block_max;
        }
        // Strictly greater, as in the one-point-at-a-time rule: an equal
        // distance in a later block never displaces an earlier point.
        const double distance = std::sqrt(block_max);
        if (distance > best.distance) {
            const double bound = smallest_square_with_root_of(block_max);
            std::size_t j = 0;
            while (!(squares[j] >= bound)) {
                ++j;
            }
            best.distance = distance;
            best.index = begin + j;
        }
    }
    return best;
}

typedef double Double2 __attribute__((vector_size(16)));
typedef double Double4 __attribute__((vector_size(32)));

Farthest scan_sse2(const double* time, const double* value, std::size_t first, std::size_t last) {
    return scan_segment<Double2, 2>(time, value, first, last);
}

// AVX2 without FMA: only wider lanes, the same operations.
__attribute__((target("avx2"))) Farthest scan_avx2(const double* time, const double* value, std::size_t first,
                                                   std::size_t last) {
    return scan_segment<Double4, 4>(time, value, first, last);
}
#endif

ScanFunction pick_scan() {
    switch (vector_level()) {
#if TAVERLIN_X86_VECTOR
        case VectorLevel::Avx2: return scan_avx2;
        case VectorLevel::Sse2: return scan_sse2;
#endif
        default: return scan_scalar;
    }
}

// ---------------------------------------------------------------------------
// Selection
// ---------------------------------------------------------------------------

// A pending piece of the polyline: the points strictly between `first` and
// `last` are still undecided, both ends are already kept.
struct Segment {
    std::size_t first;
    std::size_t last;
};

// The plane's time axis as one array: the scan reads it many times over.
std::vector<double> stretched_times(const SeriesView& series, double time_scale) {
    const TimeAxis axis = time_axis(series, time_scale);
    std::vector<double> time(series.size);
    for (std::size_t i = 0; i < series.size; ++i) {
        time[i] = axis.at(series.timestamps[i]);
    }
    return time;
}

// One RDP selection into `keep` (n zero flags). Requires n >= 3.
void rdp_select(const double* time, const double* value, std::size_t n, double epsilon, KeepMask& keep) {
    const ScanFunction scan = pick_scan();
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
        const Farthest farthest = scan(time, value, segment.first, segment.last);
        if (farthest.distance > epsilon) {
            keep[farthest.index] = 1;
            // Each half depends only on its own ends, so the order does not
            // affect the result; pushing the right half last takes it next.
            stack.push_back(Segment{segment.first, farthest.index});
            stack.push_back(Segment{farthest.index, segment.last});
        }
    }
}

}  // namespace

KeepMask simplify_rdp(const SeriesView& series, double epsilon, double time_scale) {
    const std::size_t n = series.size;
    // Every segment's best distance starts at 0, which already exceeds a
    // negative tolerance: every point is kept, one split at a time. Saying
    // so at once spares quadratic work on flat or collinear stretches.
    if (epsilon < 0.0) {
        return KeepMask(n, 1);
    }
    KeepMask keep(n, 0);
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
    const std::vector<double> time = stretched_times(series, time_scale);
    rdp_select(time.data(), series.values, n, epsilon, keep);
    return keep;
}

SplitRanking::SplitRanking(const SeriesView& series, double time_scale)
    : time_(stretched_times(series, time_scale)), value_(series.values) {
    add(0, series.size - 1, std::numeric_limits<double>::infinity());
}

void SplitRanking::add(std::size_t first, std::size_t last, double parent_reach) {
    if (first + 1 >= last) {
        return;
    }
    const Farthest farthest = pick_scan()(time_.data(), value_, first, last);
    const double reach = farthest.distance < parent_reach ? farthest.distance : parent_reach;
    frontier_.push_back(Node{first, last, farthest.index, reach});
    std::push_heap(frontier_.begin(), frontier_.end(), [](const Node& a, const Node& b) { return a.reach < b.reach; });
}

// A child's reach never exceeds its parent's, so taking the frontier's
// largest each time yields the whole tree in non-increasing reach.
void SplitRanking::rank_next() {
    std::pop_heap(frontier_.begin(), frontier_.end(), [](const Node& a, const Node& b) { return a.reach < b.reach; });
    const Node node = frontier_.back();
    frontier_.pop_back();
    order_.push_back(node.split);
    reaches_.push_back(node.reach);
    add(node.first, node.split, node.reach);
    add(node.split, node.last, node.reach);
}

std::size_t SplitRanking::kept_at(double tolerance, std::size_t limit) {
    while (!frontier_.empty() && frontier_.front().reach > tolerance && order_.size() <= limit) {
        rank_next();
    }
    // Reaches are non-increasing: the kept ones are a prefix.
    const auto end =
        std::partition_point(reaches_.begin(), reaches_.end(), [tolerance](double reach) { return reach > tolerance; });
    return static_cast<std::size_t>(end - reaches_.begin());
}

ReachMap::ReachMap(const SeriesView& series, double time_scale)
    : time_(stretched_times(series, time_scale)),
      value_(series.values),
      reach_(series.size, -1.0),
      threshold_(std::numeric_limits<double>::infinity()) {
    Node root{};
    if (scan(0, series.size - 1, std::numeric_limits<double>::infinity(), root)) {
        frontier_.push_back(root);
    }
}

bool ReachMap::scan(std::size_t first, std::size_t last, double parent_reach, Node& node) {
    if (first + 1 >= last) {
        return false;
    }
    const Farthest farthest = pick_scan()(time_.data(), value_, first, last);
    const double reach = farthest.distance < parent_reach ? farthest.distance : parent_reach;
    reach_[farthest.index] = reach;
    node = Node{first, last, farthest.index, reach};
    return true;
}

void ReachMap::expand(double threshold) {
    if (!(threshold < threshold_)) {
        return;
    }
    threshold_ = threshold;
    std::vector<Node> stack;
    std::vector<Node> frontier;
    for (const Node& node : frontier_) {
        (node.reach > threshold ? stack : frontier).push_back(node);
    }
    // Depth first, as simplify_rdp goes, so that short segments are scanned
    // while their points are still in cache.
    while (!stack.empty()) {
        const Node node = stack.back();
        stack.pop_back();
        expanded_.push_back(node.reach);
        Node child{};
        if (scan(node.first, node.split, node.reach, child)) {
            (child.reach > threshold ? stack : frontier).push_back(child);
        }
        if (scan(node.split, node.last, node.reach, child)) {
            (child.reach > threshold ? stack : frontier).push_back(child);
        }
    }
    frontier_ = std::move(frontier);
}

double ReachMap::largest_unexpanded() const {
    double largest = -1.0;
    for (const Node& node : frontier_) {
        largest = node.reach > largest ? node.reach : largest;
    }
    return largest;
}

double ReachMap::tolerance_for(std::size_t count) {
    // Only reaches above the threshold are known in full; expand until the
    // one wanted is among them.
    while (expanded_.size() <= count) {
        const double largest = largest_unexpanded();
        if (!(largest > 0.0)) {
            return 0.0;
        }
        // Expanding the frontier's `needed` largest reaches adds at least
        // that many splits (their children may follow), and no deeper scan
        // than that: each level deeper costs a pass over the series. When
        // the frontier is short of them, or ties leave no reach in between,
        // halving keeps the expansion near what is needed.
        const std::size_t needed = count + 1 - expanded_.size();
        double threshold = largest * 0.5;
        if (needed < frontier_.size()) {
            scratch_.clear();
            for (const Node& node : frontier_) {
                scratch_.push_back(node.reach);
            }
            const auto nth = scratch_.begin() + static_cast<std::ptrdiff_t>(needed);
            std::nth_element(scratch_.begin(), nth, scratch_.end(), std::greater<double>());
            if (*nth < largest && *nth > threshold) {
                threshold = *nth;
            }
        }
        expand(threshold);
    }
    // The expanded reaches are kept in no particular order, so they are
    // partitioned in place.
    const auto nth = expanded_.begin() + static_cast<std::ptrdiff_t>(count);
    std::nth_element(expanded_.begin(), nth, expanded_.end(), std::greater<double>());
    return *nth;
}

std::size_t rdpn_cut(SplitRanking& ranking, std::size_t size, std::uint64_t n_out, double time_scale) {
    const std::uint64_t target = n_out < 2 ? 2 : n_out;
    if (target >= size) {
        return size - 2;
    }
    // Counts of ranked points: the two ends are always kept on top.
    const auto limit = static_cast<std::size_t>(target) - 2;

    // In the stretched plane no distance exceeds the value range, which
    // time_scale covers, so this first trial normally keeps just the two
    // ends. A squared distance can overflow to +inf, though (values beyond
    // about 1e154 on timestamps that share one float), and +inf exceeds
    // every finite tolerance, so that trial may keep more than the target:
    // the search then starts from the two ends alone, which it holds
    // whenever nothing overflows.
    double hi = time_scale;
    double lo = 0.0;
    bool ends_only = ranking.kept_at(hi, std::numeric_limits<std::size_t>::max()) > limit;
    int budget = rdpn_trial_budget;
    for (;;) {
        const double mid = (lo + hi) * 0.5;
        // Equal to the target is accepted, and the search keeps going for a
        // smaller tolerance: RDP counts can skip values, so the smallest
        // accepted tolerance is the one that keeps the most detail.
        if (ranking.kept_at(mid, limit) <= limit) {
            hi = mid;
            ends_only = false;
        } else {
            lo = mid;
        }
        if (hi > 0.0 && (hi - lo) / hi < rdpn_relative_precision) {
            break;
        }
        --budget;
        if (budget == 0) {
            break;
        }
    }
    return ends_only ? 0 : ranking.kept_at(hi, limit);
}

KeepMask simplify_rdpn(const SeriesView& series, std::uint64_t n_out, double time_scale) {
    const std::size_t n = series.size;
    const std::uint64_t target = n_out < 2 ? 2 : n_out;
    if (target >= n) {
        return KeepMask(n, 1);
    }
    // Here n >= 3. Every trial shares one ranking; only the tolerance changes.
    SplitRanking ranking(series, time_scale);
    const std::size_t cut = rdpn_cut(ranking, n, n_out, time_scale);
    KeepMask keep(n, 0);
    keep[0] = 1;
    keep[n - 1] = 1;
    for (std::size_t rank = 0; rank < cut; ++rank) {
        keep[ranking.order()[rank]] = 1;
    }
    return keep;
}

}  // namespace taverlin
