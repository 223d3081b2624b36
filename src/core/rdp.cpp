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

// ---------------------------------------------------------------------------
// RDP-N: one split tree for every trial tolerance
// ---------------------------------------------------------------------------

// Where RDP splits a segment depends only on the segment's two ends, never
// on the tolerance. So every trial of the bisection walks the same tree of
// splits; it only stops at a different depth. A split is kept at tolerance
// e exactly when its own distance and every ancestor's exceed e, that is when
// its `reach` (the smallest distance on its path from the root) exceeds e.
// The tree is expanded lazily, largest reach first, and only as far as the
// trials need; a trial whose count already exceeds the target stops early.
class SplitTree {
public:
    SplitTree(const double* time, const double* value, std::size_t n)
        : time_(time), value_(value), n_(n), scan_(pick_scan()) {
        add(0, n - 1, std::numeric_limits<double>::infinity());
    }

    // Creates every split whose reach exceeds `tolerance`, unless more than
    // `limit` points turn out to be kept first. Returns the number of points
    // kept at `tolerance`, or some number above `limit`. Splits whose reach
    // does not exceed `floor` are never created: the search has ruled out
    // every tolerance at or below it.
    std::size_t expand(double tolerance, std::size_t limit, double floor) {
        std::size_t kept = 2;
        for (const double reach : reaches_) {
            kept += reach > tolerance;
        }
        floor_ = floor;
        while (kept <= limit && !frontier_.empty() && nodes_[frontier_.front()].reach > tolerance) {
            std::pop_heap(frontier_.begin(), frontier_.end(), ByReach{&nodes_});
            const Node node = nodes_[frontier_.back()];
            frontier_.pop_back();
            kept += add(node.first, node.split, node.reach) > tolerance;
            kept += add(node.split, node.last, node.reach) > tolerance;
        }
        return kept;
    }

    // Drops splits that can no longer matter: everything at or below a
    // tolerance the search has rejected.
    void forget_below(double floor) {
        std::size_t kept = 0;
        for (const double reach : reaches_) {
            if (reach > floor) {
                reaches_[kept++] = reach;
            }
        }
        reaches_.resize(kept);
    }

    // The mask of one RDP run at `tolerance`; every split kept there must
    // already exist (expand was run to completion for it).
    KeepMask mask(double tolerance) const {
        KeepMask keep(n_, 0);
        keep[0] = 1;
        keep[n_ - 1] = 1;
        for (const Node& node : nodes_) {
            if (node.reach > tolerance) {
                keep[node.split] = 1;
            }
        }
        return keep;
    }

private:
    struct Node {
        std::size_t first;
        std::size_t last;
        std::size_t split;
        double reach;
    };
    struct ByReach {
        const std::vector<Node>* nodes;
        bool operator()(std::size_t a, std::size_t b) const { return (*nodes)[a].reach < (*nodes)[b].reach; }
    };

    // Scans a new segment and records its split. Returns its reach, or 0
    // when it has no interior point or cannot matter.
    double add(std::size_t first, std::size_t last, double parent_reach) {
        if (first + 1 >= last) {
            return 0.0;
        }
        const Farthest farthest = scan_(time_, value_, first, last);
        const double reach = farthest.distance < parent_reach ? farthest.distance : parent_reach;
        if (!(reach > floor_)) {
            return 0.0;
        }
        nodes_.push_back(Node{first, last, farthest.index, reach});
        reaches_.push_back(reach);
        frontier_.push_back(nodes_.size() - 1);
        std::push_heap(frontier_.begin(), frontier_.end(), ByReach{&nodes_});
        return reach;
    }

    const double* time_;
    const double* value_;
    std::size_t n_;
    ScanFunction scan_;
    double floor_ = -std::numeric_limits<double>::infinity();
    std::vector<Node> nodes_;
    std::vector<double> reaches_;          // reaches of nodes that can still count
    std::vector<std::size_t> frontier_;    // created, not yet expanded; max-heap by reach
};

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

KeepMask simplify_rdpn(const SeriesView& series, std::uint64_t n_out, double time_scale) {
    const std::size_t n = series.size;
    const std::uint64_t target = n_out < 2 ? 2 : n_out;
    if (target >= n) {
        return KeepMask(n, 1);
    }
    // Here n >= 3. The time axis depends only on the series, so every trial
    // shares it; only the tolerance changes.
    const std::vector<double> time = stretched_times(series, time_scale);
    const auto limit = static_cast<std::size_t>(target);
    SplitTree tree(time.data(), series.values, n);

    // In the stretched plane no distance exceeds the value range, which
    // time_scale covers, so this first mask normally holds just the two ends;
    // its splits are all created. A squared distance can overflow to +inf,
    // though (values beyond about 1e154 on timestamps that share one float),
    // and +inf exceeds every finite tolerance, so that mask may hold more
    // than the target: the search then starts from the two ends alone, which
    // it holds whenever nothing overflows.
    double hi = time_scale;
    double lo = 0.0;
    bool ends_only = tree.expand(hi, std::numeric_limits<std::size_t>::max(), lo) > limit;
    int budget = rdpn_trial_budget;
    for (;;) {
        const double mid = (lo + hi) * 0.5;
        // Equal to the target is accepted, and the search keeps going for a
        // smaller tolerance: RDP counts can skip values, so the smallest
        // accepted tolerance is the one that keeps the most detail.
        if (tree.expand(mid, limit, lo) <= limit) {
            hi = mid;
            ends_only = false;
        } else {
            lo = mid;
            tree.forget_below(lo);
        }
        if (hi > 0.0 && (hi - lo) / hi < rdpn_relative_precision) {
            break;
        }
        --budget;
        if (budget == 0) {
            break;
        }
    }
    if (ends_only) {
        KeepMask keep(n, 0);
        keep[0] = 1;
        keep[n - 1] = 1;
        return keep;
    }
    return tree.mask(hi);
}

}  // namespace taverlin
