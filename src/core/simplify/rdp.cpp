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

#include "simplify/rdp.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "base/cpu.h"
#include "base/large_buffer.h"
#include "simplify/plane.h"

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

// The slack for a series whose coordinates (stretched times and values) are
// at most `magnitude` in absolute value; +inf where the bounds do not hold
// (squares that could overflow, or a non-finite stretched time) and the
// exact scan must do all the work.
double bound_slack(double magnitude) {
    if (!(magnitude <= 0x1p+250)) {
        return std::numeric_limits<double>::infinity();
    }
    return magnitude * 0x1p-40 + 0x1p-500;
}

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

using ScanFunction = Farthest (*)(const double*, const double*, std::size_t, std::size_t, double);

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

// The scan of `level`, or of the widest level this build and processor
// support when that is narrower.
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

// ---------------------------------------------------------------------------
// Selection
// ---------------------------------------------------------------------------

// A pending piece of the polyline: the points strictly between `first` and
// `last` are still undecided, both ends are already kept.
struct Segment {
    std::size_t first;
    std::size_t last;
};

// Writes the plane's time axis into `time` (series.size doubles; the scan
// reads it many times over) and returns the bounds' slack for the series, in
// the same pass.
double stretch_times_scalar(const SeriesView& series, const TimeAxis& axis, std::size_t from, double magnitude,
                            double* time) {
    for (std::size_t i = from; i < series.size; ++i) {
        time[i] = axis.at(series.timestamps[i]);
        const double t = std::fabs(time[i]);
        const double v = std::fabs(series.values[i]);
        const double larger = t > v ? t : v;
        // A NaN (a stretched time of inf - inf) must reach the result.
        magnitude = larger > magnitude || larger != larger ? larger : magnitude;
    }
    return magnitude;
}

#if TAVERLIN_X86_VECTOR
// The same in lanes. The subtraction and the multiplication round as the
// scalar ones do; the largest magnitude does not depend on the order, and a
// NaN, which the scalar loop keeps once seen, is tracked apart and handed on.
// `Convert` turns a vector of timestamps into doubles, rounding as the
// scalar conversion does.
template <typename Convert>
TAVERLIN_ALWAYS_INLINE double stretch_times_lanes(const SeriesView& series, const TimeAxis& axis, double* time) {
    using Lanes = typename Convert::Lanes;
    using Bits = typename Convert::Bits;
    constexpr std::size_t width = sizeof(Lanes) / sizeof(double);
    const Lanes origin = Lanes{} + axis.origin;
    const Lanes scale = Lanes{} + axis.scale;
    const Bits magnitude_bits = Bits{} + 0x7FFFFFFFFFFFFFFF;
    Lanes largest = Lanes{} + 0.0;
    Bits nan = Bits{} + 0;
    std::size_t i = 0;
    for (; i + width <= series.size; i += width) {
        Bits stamps;
        Lanes values;
        std::memcpy(&stamps, series.timestamps + i, sizeof stamps);
        std::memcpy(&values, series.values + i, sizeof values);
        Lanes converted;
        Convert::to_double(stamps, converted);
        const Lanes stretched = (converted - origin) * scale;
        std::memcpy(time + i, &stretched, sizeof stretched);
        const Lanes t = reinterpret_cast<Lanes>(reinterpret_cast<Bits>(stretched) & magnitude_bits);
        const Lanes v = reinterpret_cast<Lanes>(reinterpret_cast<Bits>(values) & magnitude_bits);
        const Lanes larger = t > v ? t : v;
        nan |= larger != larger;
        largest = larger > largest ? larger : largest;
    }
    double magnitude = 0.0;
    std::int64_t any_nan = 0;
    for (std::size_t lane = 0; lane < width; ++lane) {
        magnitude = largest[lane] > magnitude ? largest[lane] : magnitude;
        any_nan |= nan[lane];
    }
    if (any_nan != 0) {
        magnitude = std::numeric_limits<double>::quiet_NaN();
    }
    return stretch_times_scalar(series, axis, i, magnitude, time);
}

// AVX-512 DQ converts int64 to double itself.
struct NativeConvert {
    using Bits = std::int64_t __attribute__((vector_size(64)));
    using Lanes = double __attribute__((vector_size(64)));
    static TAVERLIN_ALWAYS_INLINE void to_double(const Bits& stamps, Lanes& out) {
        out = __builtin_convertvector(stamps, Lanes);
    }
};

// AVX2 has no such conversion. Each half of a timestamp converts exactly by
// the 2^52 trick (its bits placed under the exponent of 2^52, then 2^52
// taken away), the high one shifted to its place exactly, and the one
// addition rounds the exact sum once, to nearest as the scalar conversion
// does.
struct SplitConvert {
    using Bits = std::int64_t __attribute__((vector_size(32)));
    using Unsigned = std::uint64_t __attribute__((vector_size(32)));
    using Lanes = double __attribute__((vector_size(32)));
    static TAVERLIN_ALWAYS_INLINE void to_double(const Bits& stamps, Lanes& out) {
        const Unsigned bits = reinterpret_cast<Unsigned>(stamps);
        // The low 32 bits as they are; the high 32 as a signed number plus
        // 2^31, which flipping their top bit gives.
        const Unsigned low = (bits & 0xFFFFFFFFu) | 0x4330000000000000u;
        const Unsigned high = (bits >> 32) ^ 0x4330000080000000u;
        const Lanes low_value = reinterpret_cast<Lanes>(low) - 0x1p52;
        const Lanes high_value = reinterpret_cast<Lanes>(high) - (0x1p52 + 0x1p31);
        out = high_value * 0x1p32 + low_value;
    }
};

__attribute__((target("avx512f,avx512dq"))) double stretch_times_avx512(const SeriesView& series, const TimeAxis& axis,
                                                                        double* time) {
    return stretch_times_lanes<NativeConvert>(series, axis, time);
}

__attribute__((target("avx2"))) double stretch_times_avx2(const SeriesView& series, const TimeAxis& axis,
                                                          double* time) {
    return stretch_times_lanes<SplitConvert>(series, axis, time);
}
#endif

}  // namespace

double stretch_times(const SeriesView& series, double time_scale, double* time, VectorLevel level) {
    const TimeAxis axis = time_axis(series, time_scale);
#if TAVERLIN_X86_VECTOR
    if (level == VectorLevel::Avx512 && has_avx512_extensions()) {
        return bound_slack(stretch_times_avx512(series, axis, time));
    }
    if (level >= VectorLevel::Avx2 && vector_level() >= VectorLevel::Avx2) {
        return bound_slack(stretch_times_avx2(series, axis, time));
    }
#endif
    static_cast<void>(level);
    return bound_slack(stretch_times_scalar(series, axis, 0, 0.0, time));
}

namespace {

// A map per point takes a cluster of reaches in order while its frontier
// holds at most one node in this many points.
constexpr std::size_t cluster_frontier_share = 16;

// A map per point asked for more splits than one in this many points
// expands every split at once. Each stage partitions the whole frontier and
// scans a level of the series whose points are out of cache by then; this
// deep, the stages to come cost more than the rest of the tree, which one
// depth-first expansion scans while each segment's points are in cache.
constexpr std::size_t full_expansion_share = 4;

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

ReachMap::ReachMap(const SeriesView& series, double time_scale, std::size_t points_listed, std::size_t in_order)
    : ReachMap(series, time_scale, points_listed, false, in_order) {}

ReachMap::ReachMap(const SeriesView& series, double time_scale, PerSplit per_split)
    : ReachMap(series, time_scale, std::numeric_limits<std::size_t>::max(), true, per_split.in_order) {}

ReachMap::ReachMap(const SeriesView& series, double time_scale, std::size_t points_listed, bool per_split,
                   std::size_t in_order)
    : time_(make_large<double>(series.size)),
      value_(series.values),
      slack_(stretch_times(series, time_scale, time_.data())),
      reach_(make_large<double>(per_split ? 0 : series.size, -1.0)),
      points_listed_(points_listed),
      per_split_(per_split),
      in_order_(in_order),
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
    const Farthest farthest = pick_scan()(time_.data(), value_, first, last, slack_);
    const double reach = farthest.distance < parent_reach ? farthest.distance : parent_reach;
    if (!per_split_) {
        reach_[farthest.index] = reach;
    }
    node = Node{first, last, farthest.index, reach};
    return true;
}

void ReachMap::expand(double threshold) {
    if (!(threshold < threshold_)) {
        return;
    }
    threshold_ = threshold;
    start_partition();
    // The nodes to expand leave the frontier in place: a frontier of many
    // nodes is neither copied nor reallocated for each threshold, and the
    // stack's storage serves every expansion.
    const auto stays = std::partition(frontier_.begin(), frontier_.end(),
                                      [threshold](const Node& node) { return !(node.reach > threshold); });
    reserve_large(stack_, static_cast<std::size_t>(frontier_.end() - stays));
    stack_.assign(stays, frontier_.end());
    frontier_.erase(stays, frontier_.end());
    // Depth first, as simplify_rdp goes, so that short segments are scanned
    // while their points are still in cache.
    while (!stack_.empty()) {
        const Node node = stack_.back();
        stack_.pop_back();
        record_expanded(node);
        Node child{};
        if (scan(node.first, node.split, node.reach, child)) {
            push_back_large(child.reach > threshold ? stack_ : frontier_, child);
        }
        if (scan(node.split, node.last, node.reach, child)) {
            push_back_large(child.reach > threshold ? stack_ : frontier_, child);
        }
    }
}

void ReachMap::start_partition() {
    if (!expanded_.empty() && (partitions_.empty() || partitions_.back() != expanded_.size())) {
        partitions_.push_back(expanded_.size());
    }
}

void ReachMap::record_expanded(const Node& node) {
    push_back_large(expanded_, node.reach);
    if (expanded_.size() <= points_listed_) {
        push_back_large(expanded_points_, node.split);
    } else if (!expanded_points_.empty()) {
        // A list that is not whole is no list: its storage goes.
        std::vector<std::size_t>().swap(expanded_points_);
    }
}

double ReachMap::largest_unexpanded() const {
    double largest = -1.0;
    for (const Node& node : frontier_) {
        largest = node.reach > largest ? node.reach : largest;
    }
    return largest;
}

std::size_t ReachMap::count_at_least(double reach) const {
    std::size_t count = 0;
    for (const double expanded : expanded_) {
        count += static_cast<std::size_t>(expanded >= reach);
    }
    if (!(reach > threshold_)) {
        for (const Node& node : frontier_) {
            count += static_cast<std::size_t>(node.reach >= reach);
        }
    }
    return count;
}

double ReachMap::split_reach(std::size_t first, std::size_t last) const {
    if (first + 1 >= last) {
        return -1.0;
    }
    return pick_scan()(time_.data(), value_, first, last, slack_).distance;
}

double ReachMap::tolerance_for(std::size_t count) {
    // Only reaches above the threshold are known in full; expand until the
    // one wanted is among them.
    if (per_split_ && expanded_.capacity() <= count) {
        // Stages expand more than needed, half as many again at most in the
        // common case, and growing both lists by doubling would take twice
        // the pages.
        const std::size_t expected = count + count / 2 + 2;
        reserve_large(expanded_, expected);
        reserve_large(expanded_points_, expected);
    }
    while (expanded_.size() <= count) {
        const double largest = largest_unexpanded();
        if (!(largest > 0.0)) {
            // Every split of positive reach is expanded, the last taken in
            // order of reach perhaps level with the threshold: a tolerance
            // of 0 is below every one of them.
            threshold_ = std::min(threshold_, 0.0);
            return 0.0;
        }
        if (!per_split_ && count >= time_.size() / full_expansion_share) {
            expand(0.0);
            continue;
        }
        // Expanding the frontier's `needed` largest reaches adds at least
        // that many splits (their children may follow), and no deeper scan
        // than that: each level deeper costs a pass over the series. When
        // the frontier is short of them, or ties leave no reach in between,
        // halving keeps the expansion near what is needed.
        const std::size_t needed = count + 1 - expanded_.size();
        if (needed <= in_order_) {
            return expand_in_order(count);
        }
        // An infinite reach (a squared distance that overflowed) would stay
        // above half of itself; the largest finite threshold expands it.
        double threshold =
            largest < std::numeric_limits<double>::infinity() ? largest * 0.5 : std::numeric_limits<double>::max();
        // After two expansions the count of reaches above a threshold is
        // known to follow roughly a power of it: aiming a little below the
        // predicted threshold takes one deep expansion instead of a level
        // at a time, each a pass over a series that no longer fits in cache.
        if (earlier_count_ > 0 && expanded_.size() > earlier_count_ && earlier_threshold_ > threshold_) {
            const double power = std::log(static_cast<double>(expanded_.size()) / static_cast<double>(earlier_count_)) /
                                 std::log(earlier_threshold_ / threshold_);
            const double predicted =
                0.9 * threshold_ *
                std::pow(static_cast<double>(count + 1) / static_cast<double>(expanded_.size()), -1.0 / power);
            // A power below one half says the last stage met a stretch of
            // few reaches; extrapolating it would aim far below a cluster
            // of them and expand many times the splits wanted. A map per
            // point takes that cluster in order of reach while the frontier
            // is short, so that a heap of it stays cheap: a stage at the
            // frontier's reach of the count would expand every split of the
            // cluster beneath it too (three times the count on a weekly
            // CO2 record stretched to a million points).
            if (!per_split_ && power < 0.5 && frontier_.size() <= time_.size() / cluster_frontier_share) {
                return expand_in_order(count);
            }
            if (predicted < threshold && (power >= 0.5 || !per_split_)) {
                threshold = predicted > largest / 64.0 ? predicted : largest / 64.0;
            }
        }
        if (needed < frontier_.size()) {
            scratch_.clear();
            reserve_large(scratch_, frontier_.size());
            for (const Node& node : frontier_) {
                scratch_.push_back(node.reach);
            }
            const auto nth = scratch_.begin() + static_cast<std::ptrdiff_t>(needed);
            std::nth_element(scratch_.begin(), nth, scratch_.end(), std::greater<double>());
            if (*nth < largest && *nth > threshold) {
                threshold = *nth;
            }
        }
        earlier_threshold_ = threshold_;
        earlier_count_ = expanded_.size();
        expand(threshold);
    }
    // The expanded reaches are kept in no particular order, so they are
    // partitioned in place, between the nearest splits known.
    const auto above = std::upper_bound(partitions_.begin(), partitions_.end(), count);
    const std::size_t low = above == partitions_.begin() ? 0 : *(above - 1);
    const std::size_t high = above == partitions_.end() ? expanded_.size() : *above;
    if (per_split_) {
        // Their order is their points' order: a copy of the range is
        // selected from.
        reserve_large(scratch_, high - low);
        scratch_.assign(expanded_.begin() + static_cast<std::ptrdiff_t>(low),
                        expanded_.begin() + static_cast<std::ptrdiff_t>(high));
        const auto nth = scratch_.begin() + static_cast<std::ptrdiff_t>(count - low);
        std::nth_element(scratch_.begin(), nth, scratch_.end(), std::greater<double>());
        return *nth;
    }
    const auto begin = expanded_.begin();
    std::nth_element(begin + static_cast<std::ptrdiff_t>(low), begin + static_cast<std::ptrdiff_t>(count),
                     begin + static_cast<std::ptrdiff_t>(high), std::greater<double>());
    // Both sides of the selected reach are split from it now.
    for (const std::size_t split : {count, count + 1}) {
        const auto at = std::lower_bound(partitions_.begin(), partitions_.end(), split);
        if (split < expanded_.size() && (at == partitions_.end() || *at != split)) {
            partitions_.insert(at, split);
        }
    }
    return expanded_[count];
}

double ReachMap::expand_in_order(std::size_t count) {
    start_partition();
    const auto smaller = [](const Node& a, const Node& b) { return a.reach < b.reach; };
    std::make_heap(frontier_.begin(), frontier_.end(), smaller);
    const auto add = [this, &smaller](const Node& child) {
        push_back_large(frontier_, child);
        std::push_heap(frontier_.begin(), frontier_.end(), smaller);
    };
    double reach = 0.0;
    while (expanded_.size() <= count && !frontier_.empty() && frontier_.front().reach > 0.0) {
        std::pop_heap(frontier_.begin(), frontier_.end(), smaller);
        const Node node = frontier_.back();
        frontier_.pop_back();
        reach = node.reach;
        record_expanded(node);
        Node child{};
        if (scan(node.first, node.split, node.reach, child)) {
            add(child);
        }
        if (scan(node.split, node.last, node.reach, child)) {
            add(child);
        }
    }
    // Every reach above the last one taken is expanded now: the frontier
    // gave them in order.
    earlier_threshold_ = threshold_;
    earlier_count_ = expanded_.size();
    if (expanded_.size() <= count) {
        threshold_ = 0.0;
        return 0.0;
    }
    threshold_ = reach;
    return reach;
}

double rdpn_tolerance(ReachMap& tree, std::uint64_t n_out, double time_scale) {
    // A trial keeps at most `limit` splits exactly when its tolerance is at
    // least the reach of the next split in order of reach, so that one reach
    // decides every trial.
    const auto limit = static_cast<std::size_t>(n_out < 2 ? 2 : n_out) - 2;
    const double next_reach = tree.tolerance_for(limit);
    // In the stretched plane no distance exceeds the value range, which
    // time_scale covers, so this first trial normally keeps just the two
    // ends. A squared distance can overflow to +inf, though (values beyond
    // about 1e154 on timestamps that share one float), and +inf exceeds
    // every finite tolerance, so that trial may keep more than the target:
    // the search then starts from the two ends alone, which it holds
    // whenever nothing overflows.
    double hi = time_scale;
    double lo = 0.0;
    bool ends_only = !(hi >= next_reach);
    int budget = rdpn_trial_budget;
    for (;;) {
        const double mid = (lo + hi) * 0.5;
        // Equal to the target is accepted, and the search keeps going for a
        // smaller tolerance: RDP counts can skip values, so the smallest
        // accepted tolerance is the one that keeps the most detail.
        if (mid >= next_reach) {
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
    return ends_only ? std::numeric_limits<double>::infinity() : hi;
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
