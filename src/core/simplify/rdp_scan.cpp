// The farthest-point scan of RDP: the exact scan and the bounded one, for
// every vector level, and the choice between levels.
//
// Every decision RDP makes is an exact floating-point comparison of a
// distance against a tolerance, and compressed streams must be reproducible
// across builds. The arithmetic here is therefore written out in one fixed
// order and must be kept that way: reassociating a sum, fusing a
// multiply-add or replacing a division by a reciprocal multiplication can
// move a distance across a threshold and change which points survive. The
// core is built with -ffp-contract=off for the same reason. Speed comes from
// organising the work (vector lanes, one shared split tree for the search),
// never from changing an operation.
//
// tests/native/plain.h keeps the straightforward versions, and the
// differential test compares both on generated series.

#include "simplify/rdp_scan.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/cpu.h"

namespace taverlin {

namespace {

// ---------------------------------------------------------------------------
// The farthest-point scan
// ---------------------------------------------------------------------------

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

using ExactScan = Farthest (*)(const double*, const double*, std::size_t, std::size_t);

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

}  // namespace

// ---------------------------------------------------------------------------
// Bound, then refine
// ---------------------------------------------------------------------------

// The documented distance costs a division and a square root per point, and
// the divider is the scan's bottleneck. Yet only the few points that can beat
// the segment's best need it. A division-free estimate of every squared
// distance finds them: the squares of the point's offset across the line and
// along it past the nearer end (estimate_squares), each a product of
// differences times 1 / length, one division per segment.
//
// The estimate and the documented distance both stay within `slack` of the
// true distance. Their rounding errors are a few dozen units in the last
// place of the largest coordinate (a difference, a product of differences,
// the squared length cut off by the clamp, the reciprocal length, and the
// documented projection's error times the length: the cross product, the
// dot product and the clamp keep each proportional to the coordinates),
// plus an absolute 2^-537 or so where squares of tiny numbers underflow,
// as both parts are scaled to the distance's size before they are squared.
// The slack allows thousands of units in the last place, so a point whose
// estimate falls short of a candidate's by more than twice the slack can
// neither beat nor tie it.
// Candidates are then measured exactly, in ascending order, with the strict
// comparison of the documented rule, so the lowest index still wins a tie.

double bound_slack(double magnitude) {
    if (!(magnitude <= 0x1p+250)) {
        return std::numeric_limits<double>::infinity();
    }
    return magnitude * 0x1p-40 + 0x1p-500;
}

namespace {

// Below this many interior points the exact scan is as cheap as the bounds.
constexpr std::size_t short_segment = 24;

// Squared distances per block: the block's estimates stay in L1 between the
// bound pass and the refinement.
constexpr std::size_t bound_block = 1024;

template <typename Vec>
struct SegmentLanes {
    Vec t_first, v_first, dt, dv, length_sq, inv_length, zero;
};

// Vectors pass by reference only: by value, their calling convention would
// depend on the target.
template <typename Vec, int Lanes>
TAVERLIN_ALWAYS_INLINE void splat(Vec& v, double x) {
    if constexpr (Lanes == 1) {
        v = x;
    } else {
        for (int lane = 0; lane < Lanes; ++lane) {
            v[lane] = x;
        }
    }
}

template <typename Vec, int Lanes>
TAVERLIN_ALWAYS_INLINE void fill_lanes(SegmentLanes<Vec>& s, double t_first, double v_first, double dt, double dv,
                                       double length_sq, double inv_length) {
    splat<Vec, Lanes>(s.t_first, t_first);
    splat<Vec, Lanes>(s.v_first, v_first);
    splat<Vec, Lanes>(s.dt, dt);
    splat<Vec, Lanes>(s.dv, dv);
    splat<Vec, Lanes>(s.length_sq, length_sq);
    splat<Vec, Lanes>(s.inv_length, inv_length);
    splat<Vec, Lanes>(s.zero, 0.0);
}

// The division-free estimate of the squared distances of the `Lanes` points
// at t, v into `out`, and their running maximum. Never NaN for the
// coordinates the slack admits.
//
// A point's offset from the first end splits into its part across the
// segment, cross / length, and its part along it, dot / length. The nearest
// point of the segment sits where clamping dot to [0, length_sq] puts it, so
// what the clamp cuts off, over the length, is how far along the line the
// point lies past the nearer end: zero where it projects onto the segment.
// The squared distance is the sum of the two parts' squares, to the line
// inside and to the end beyond it, with no comparison or blend per lane.
// Both parts are scaled by 1 / length before they are squared, so that they
// underflow no sooner than the distance itself.
template <typename Vec>
TAVERLIN_ALWAYS_INLINE void estimate_squares(const double* t, const double* v, const SegmentLanes<Vec>& s, double* out,
                                             Vec& running_max) {
    Vec ti, vi;
    std::memcpy(&ti, t, sizeof ti);
    std::memcpy(&vi, v, sizeof vi);
    const Vec at = ti - s.t_first;
    const Vec av = vi - s.v_first;
    const Vec dot = av * s.dv + at * s.dt;
    const Vec across = (at * s.dv - av * s.dt) * s.inv_length;
    const Vec onto = dot > s.zero ? dot : s.zero;
    const Vec clamped = onto < s.length_sq ? onto : s.length_sq;
    const Vec along = (dot - clamped) * s.inv_length;
    const Vec q = across * across + along * along;
    std::memcpy(out, &q, sizeof q);
    running_max = q > running_max ? q : running_max;
}

// Whether any of the `Lanes` * `Vectors` squares at q reaches the
// threshold: their maximum is formed in lanes and only then tested, as
// moving a comparison out of the vector unit costs more than the maximum.
template <typename Vec, int Lanes, int Vectors>
TAVERLIN_ALWAYS_INLINE bool any_at_least(const double* q, const Vec& threshold) {
    Vec largest;
    std::memcpy(&largest, q, sizeof largest);
    for (int k = 1; k < Vectors; ++k) {
        Vec lanes;
        std::memcpy(&lanes, q + k * Lanes, sizeof lanes);
        largest = lanes > largest ? lanes : largest;
    }
    const auto reached = largest >= threshold;
    bool any = false;
    for (int lane = 0; lane < Lanes; ++lane) {
        any = any || reached[lane] != 0;
    }
    return any;
}

// The bounded scan over `Lanes` doubles at a time (Lanes 1 is the scalar
// build's kernel); `exact` scans the segments the bounds cannot take.
template <typename Vec, int Lanes, ExactScan exact>
TAVERLIN_ALWAYS_INLINE Farthest scan_bounded(const double* time, const double* value, std::size_t first,
                                             std::size_t last, double slack) {
    const double t_first = time[first];
    const double v_first = value[first];
    const double t_last = time[last];
    const double v_last = value[last];
    const double dt = t_last - t_first;
    const double dv = v_last - v_first;
    const double length_sq = dt * dt + dv * dv;
    // A very short segment (length_sq 0 included) would magnify the cross
    // product's rounding past the slack.
    if (last - first <= short_segment || !(slack < std::numeric_limits<double>::infinity()) ||
        !(length_sq >= 0x1p-600)) {
        return exact(time, value, first, last);
    }
    const double inv_length = 1.0 / std::sqrt(length_sq);
    SegmentLanes<Vec> lanes;
    fill_lanes<Vec, Lanes>(lanes, t_first, v_first, dt, dv, length_sq, inv_length);
    SegmentLanes<double> one;
    fill_lanes<double, 1>(one, t_first, v_first, dt, dv, length_sq, inv_length);

    alignas(64) double squares[bound_block];
    Farthest best{0.0, first + 1};
    for (std::size_t begin = first + 1; begin < last; begin += bound_block) {
        const std::size_t count = std::min(bound_block, last - begin);
        const double* t = time + begin;
        const double* v = value + begin;
        double block_max = 0.0;
        std::size_t i = 0;
        if constexpr (Lanes > 1) {
            Vec lanes_max = lanes.zero;
            for (; i + Lanes <= count; i += Lanes) {
                estimate_squares(t + i, v + i, lanes, squares + i, lanes_max);
            }
            for (int lane = 0; lane < Lanes; ++lane) {
                block_max = lanes_max[lane] > block_max ? lanes_max[lane] : block_max;
            }
        }
        for (; i < count; ++i) {
            estimate_squares(t + i, v + i, one, squares + i, block_max);
        }
        // A winner here must come within twice the slack of the block's
        // largest estimate, and within the slack of beating the best so far.
        const double to_top = std::sqrt(block_max) - 3.0 * slack;
        const double to_best = best.distance - 2.0 * slack;
        const double floor = to_top > to_best ? to_top : to_best;
        const double threshold = floor > 0.0 ? floor * floor : 0.0;
        if (block_max < threshold) {
            continue;
        }
        Vec lanes_threshold;
        splat<Vec, Lanes>(lanes_threshold, threshold);
        // Candidates are rare: whole groups of squares below the threshold go.
        constexpr std::size_t group = Lanes > 1 ? 4 * Lanes : 1;
        for (std::size_t j = 0; j < count; j += group) {
            if constexpr (Lanes > 1) {
                if (j + group <= count && !any_at_least<Vec, Lanes, 4>(squares + j, lanes_threshold)) {
                    continue;
                }
            }
            const std::size_t end = std::min(count, j + group);
            for (std::size_t k = j; k < end; ++k) {
                if (squares[k] >= threshold) {
                    const double distance =
                        std::sqrt(squared_distance_to_segment(t[k], v[k], t_first, v_first, dt, dv, length_sq));
                    if (distance > best.distance) {
                        best = Farthest{distance, begin + k};
                    }
                }
            }
        }
    }
    return best;
}

Farthest scan_bounded_scalar(const double* time, const double* value, std::size_t first, std::size_t last,
                             double slack) {
    return scan_bounded<double, 1, scan_scalar>(time, value, first, last, slack);
}

#if TAVERLIN_X86_VECTOR
typedef double Double8 __attribute__((vector_size(64)));

Farthest scan_bounded_sse2(const double* time, const double* value, std::size_t first, std::size_t last, double slack) {
    return scan_bounded<Double2, 2, scan_sse2>(time, value, first, last, slack);
}

__attribute__((target("avx2"))) Farthest scan_bounded_avx2(const double* time, const double* value, std::size_t first,
                                                           std::size_t last, double slack) {
    return scan_bounded<Double4, 4, scan_avx2>(time, value, first, last, slack);
}

// Only the foundation's lanes and masks; the exact fallback stays AVX2.
__attribute__((target("avx512f"))) Farthest scan_bounded_avx512(const double* time, const double* value,
                                                                std::size_t first, std::size_t last, double slack) {
    return scan_bounded<Double8, 8, scan_avx2>(time, value, first, last, slack);
}
#endif

}  // namespace

ScanFunction pick_scan(VectorLevel level) {
    const VectorLevel widest = widest_vector_level();
    switch (level < widest ? level : widest) {
#if TAVERLIN_X86_VECTOR
        case VectorLevel::Avx512: return scan_bounded_avx512;
        case VectorLevel::Avx2: return scan_bounded_avx2;
        case VectorLevel::Sse2: return scan_bounded_sse2;
#endif
        default: return scan_bounded_scalar;
    }
}

ScanFunction pick_scan() {
    return pick_scan(widest_vector_level());
}

}  // namespace taverlin
