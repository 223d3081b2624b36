#include "tvln/error_measure.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/cpu.h"
#include "base/large_buffer.h"
#include "tvln/interpolate.h"

namespace taverlin {
namespace {

// One segment's points: those strictly between two retained points, with the
// line through them. Inside the segment every t exceeds t_left, so the
// unsigned difference t - t_left is exact, as time_difference forms it.
struct Segment {
    const std::int64_t* timestamps;
    const double* values;
    std::size_t begin;
    std::size_t end;
    std::uint64_t origin;  // t_left
    double span;           // time_difference(t_right, t_left)
    double y_left;
    double rise;           // y_right - y_left
};

// The largest |values[i] - line(timestamps[i])| over the segment and
// `running_max`: interpolate_between's arithmetic, operation for operation.
TAVERLIN_ALWAYS_INLINE double segment_max_scalar(const Segment& s, std::size_t begin, double running_max) {
    for (std::size_t i = begin; i < s.end; ++i) {
        const double distance = distance_to_segment(s.timestamps[i], s.values[i], s.origin, s.span, s.rise, s.y_left);
        running_max = distance > running_max ? distance : running_max;
    }
    return running_max;
}

// The whole measure over the retained points, as the public functions define
// it: with `count_kept`, each retained point against its own line value
// first, then the points up to the next retained one; a stop after the first
// segment that takes the maximum above `stop_above`.
struct Measure {
    const SeriesView& series;
    const std::size_t* kept;
    std::size_t k;
    const double* line;
    bool count_kept;
    double stop_above;
    // Where a stopped measure stopped: the j of the last segment it took,
    // the one after kept[j]. Left alone when it runs to the end.
    std::size_t* stopped_at;

    Segment segment(std::size_t j) const {
        const std::size_t left = kept[j];
        const std::size_t right = kept[j + 1];
        const std::int64_t t_left = series.timestamps[left];
        return Segment{series.timestamps,
                       series.values,
                       left + 1,
                       right,
                       static_cast<std::uint64_t>(t_left),
                       time_difference(series.timestamps[right], t_left),
                       line[j],
                       line[j + 1] - line[j]};
    }

    TAVERLIN_ALWAYS_INLINE double kept_error(std::size_t j, double running_max) const {
        const double error = std::fabs(series.values[kept[j]] - line[j]);
        return error > running_max ? error : running_max;
    }
};

double measure_scalar(const Measure& m) {
    double running_max = 0.0;
    for (std::size_t j = 0; j < m.k; ++j) {
        if (m.count_kept) {
            running_max = m.kept_error(j, running_max);
        }
        if (j + 1 < m.k) {
            const Segment s = m.segment(j);
            running_max = segment_max_scalar(s, s.begin, running_max);
        }
        if (running_max > m.stop_above) {
            if (m.stopped_at != nullptr) {
                *m.stopped_at = j;
            }
            break;
        }
    }
    return running_max;
}

using MeasureFunction = double (*)(const Measure&);

// The measure with maxima carried over from `known`, whose segment maximum
// `segment_max(s)` gives the largest distance of one segment alone. Maxima
// are folded segment by segment, which gives the same number as any other
// grouping: the maximum does not depend on the order, and a NaN distance
// never wins.
template <typename Alone>
TAVERLIN_ALWAYS_INLINE double measure_known(const Measure& m, SegmentMaxima& known, bool may_reuse) {
    std::vector<double>& found = known.scratch;
    assign_large(found, m.k, -1.0);
    const std::size_t* old_kept = known.kept.data();
    // On other line values no segment's maximum carries over: the merge walk
    // would only mispredict.
    const std::size_t old_k = may_reuse ? known.kept.size() : 0;
    std::size_t p = 0;
    double running_max = 0.0;
    for (std::size_t j = 0; j < m.k; ++j) {
        if (m.count_kept) {
            running_max = m.kept_error(j, running_max);
        }
        if (j + 1 < m.k) {
            const std::size_t left = m.kept[j];
            while (p < old_k && old_kept[p] < left) {
                ++p;
            }
            double maximum = -1.0;
            if (p + 1 < old_k && old_kept[p] == left && old_kept[p + 1] == m.kept[j + 1] &&
                std::memcmp(&known.line[p], &m.line[j], 2 * sizeof(double)) == 0) {
                maximum = known.maximum[p];
            }
            if (maximum < 0.0) {
                maximum = Alone::segment_max(m.segment(j));
            }
            found[j] = maximum;
            running_max = maximum > running_max ? maximum : running_max;
        }
        if (running_max > m.stop_above) {
            break;
        }
    }
    reserve_large(known.kept, m.k);
    known.kept.assign(m.kept, m.kept + m.k);
    reserve_large(known.line, m.k);
    known.line.assign(m.line, m.line + m.k);
    known.maximum.swap(found);
    return running_max;
}

struct ScalarAlone {
    TAVERLIN_ALWAYS_INLINE static double segment_max(const Segment& s) { return segment_max_scalar(s, s.begin, 0.0); }
};

#if TAVERLIN_X86_VECTOR
// The same arithmetic in lanes. Division, multiplication, addition,
// subtraction and the sign clear round exactly as their scalar forms, and
// the maximum of the lanes is the maximum of the points whatever the order
// (a NaN distance never wins in either), so every lane width gives the scalar
// result bit for bit. The lanes keep their maxima from one segment to the
// next and are folded into one number only at the end, or after each segment
// when there is a bound to stop above: short segments would otherwise pay a
// fold each.
//
// x86 has no unsigned 64-bit to double conversion below AVX-512 DQ; there
// the halves are converted exactly through the exponent trick and summed with
// one rounding, which is the correctly rounded conversion. With AVX-512 DQ
// the processor converts them itself, rounding the same way.
//
// The helpers take and fill vectors by reference: outside the functions
// compiled for the wider lanes, passing them by value would change the ABI.
template <typename Vec>
TAVERLIN_ALWAYS_INLINE void splat(Vec& v, double x) {
    // Lane by lane: 0.0 + x would turn -0.0 into +0.0.
    for (std::size_t lane = 0; lane < sizeof(Vec) / sizeof(double); ++lane) {
        v[lane] = x;
    }
}

template <typename V, typename B, bool NativeConversion>
struct Lanes {
    using Vec = V;
    using Bits = B;
    static constexpr std::size_t width = sizeof(Vec) / sizeof(double);

    TAVERLIN_ALWAYS_INLINE static void elapsed(const Bits& difference, Vec& out) {
        if constexpr (NativeConversion) {
            out = __builtin_convertvector(difference, Vec);
        } else {
            const Bits high_exponent = Bits{} + 0x4530000000000000u;  // 2^84
            const Bits low_exponent = Bits{} + 0x4330000000000000u;   // 2^52
            Vec high_offset;
            splat(high_offset, 0x1.00000001p84);  // 2^84 + 2^52
            const Vec high = reinterpret_cast<Vec>((difference >> 32) | high_exponent) - high_offset;
            const Vec low = reinterpret_cast<Vec>((difference & 0xFFFFFFFFu) | low_exponent);
            out = high + low;
        }
    }

    // The full vectors of the segment from `i` on into `best`; returns where
    // they end.
    TAVERLIN_ALWAYS_INLINE static std::size_t segment(const Segment& s, std::size_t i, Vec& best) {
        const Bits origin = Bits{} + s.origin;
        Vec span, rise, y_left;
        splat(span, s.span);
        splat(rise, s.rise);
        splat(y_left, s.y_left);
        const Bits sign_clear = Bits{} + 0x7FFFFFFFFFFFFFFFu;
        for (; i + width <= s.end; i += width) {
            Bits t;
            Vec v;
            std::memcpy(&t, s.timestamps + i, sizeof t);
            std::memcpy(&v, s.values + i, sizeof v);
            Vec elapsed_time;
            elapsed(t - origin, elapsed_time);
            const Vec fraction = elapsed_time / span;
            const Vec gap = v - (fraction * rise + y_left);
            const Vec distance = reinterpret_cast<Vec>(reinterpret_cast<Bits>(gap) & sign_clear);
            best = distance > best ? distance : best;
        }
        return i;
    }

    TAVERLIN_ALWAYS_INLINE static double fold(const Vec& best, double running_max) {
        for (std::size_t lane = 0; lane < width; ++lane) {
            running_max = best[lane] > running_max ? best[lane] : running_max;
        }
        return running_max;
    }
};

// `Wide` lanes, then `Narrow` ones for what remains of a segment (the same
// type when there is no narrower form), then the scalar code for the last
// few points. Segments shorter than `wide_from` points take the narrow lanes
// alone: the divider's rate per lane is the same for both widths on the
// processors measured, and short segments lost time in the wide lanes'
// longer latency.
template <typename Wide, typename Narrow, std::size_t wide_from = 0>
TAVERLIN_ALWAYS_INLINE double measure_lanes(const Measure& m) {
    typename Wide::Vec wide_best;
    typename Narrow::Vec narrow_best;
    splat(wide_best, 0.0);
    splat(narrow_best, 0.0);
    double running_max = 0.0;
    const bool may_stop = m.stop_above < infinity;
    for (std::size_t j = 0; j < m.k; ++j) {
        if (m.count_kept) {
            running_max = m.kept_error(j, running_max);
        }
        if (j + 1 < m.k) {
            const Segment s = m.segment(j);
            std::size_t i = s.begin;
            if (Narrow::width == Wide::width || s.end - s.begin >= wide_from) {
                i = Wide::segment(s, i, wide_best);
            }
            if (Narrow::width < Wide::width) {
                i = Narrow::segment(s, i, narrow_best);
            }
            running_max = segment_max_scalar(s, i, running_max);
        }
        if (may_stop) {
            const double so_far = Narrow::fold(narrow_best, Wide::fold(wide_best, running_max));
            if (so_far > m.stop_above) {
                if (m.stopped_at != nullptr) {
                    *m.stopped_at = j;
                }
                return so_far;
            }
        }
    }
    return Narrow::fold(narrow_best, Wide::fold(wide_best, running_max));
}

// One segment alone in `Wide` lanes, then `Narrow` ones, then the scalar
// code, as measure_lanes takes it.
template <typename Wide, typename Narrow, std::size_t wide_from = 0>
struct LanesAlone {
    // Lanes are folded only when they ran: a fold is a chain of a dozen
    // dependent maxima, longer than a short segment's own work.
    TAVERLIN_ALWAYS_INLINE static double segment_max(const Segment& s) {
        const std::size_t count = s.end - s.begin;
        if (count < Narrow::width) {
            return segment_max_scalar(s, s.begin, 0.0);
        }
        std::size_t i = s.begin;
        double maximum = 0.0;
        if ((Narrow::width == Wide::width || count >= wide_from) && count >= Wide::width) {
            typename Wide::Vec wide_best;
            splat(wide_best, 0.0);
            i = Wide::segment(s, i, wide_best);
            maximum = Wide::fold(wide_best, maximum);
        }
        if (Narrow::width < Wide::width && s.end - i >= Narrow::width) {
            typename Narrow::Vec narrow_best;
            splat(narrow_best, 0.0);
            i = Narrow::segment(s, i, narrow_best);
            maximum = Narrow::fold(narrow_best, maximum);
        }
        return segment_max_scalar(s, i, maximum);
    }
};

typedef double Double2 __attribute__((vector_size(16)));
typedef std::uint64_t Bits2 __attribute__((vector_size(16)));
typedef double Double4 __attribute__((vector_size(32)));
typedef std::uint64_t Bits4 __attribute__((vector_size(32)));
typedef double Double8 __attribute__((vector_size(64)));
typedef std::uint64_t Bits8 __attribute__((vector_size(64)));

using Sse2Lanes = Lanes<Double2, Bits2, false>;
using Avx2Lanes = Lanes<Double4, Bits4, false>;
using Avx512Lanes = Lanes<Double8, Bits8, true>;
using Avx512NarrowLanes = Lanes<Double4, Bits4, true>;

double measure_sse2(const Measure& m) {
    return measure_lanes<Sse2Lanes, Sse2Lanes>(m);
}

// AVX2 without FMA: only wider lanes, the same operations.
__attribute__((target("avx2"))) double measure_avx2(const Measure& m) {
    return measure_lanes<Avx2Lanes, Avx2Lanes>(m);
}

__attribute__((target("avx512f,avx512dq,avx512vl"))) double measure_avx512(const Measure& m) {
    return measure_lanes<Avx512Lanes, Avx512NarrowLanes, 16>(m);
}

double measure_known_sse2(const Measure& m, SegmentMaxima& known, bool may_reuse) {
    return measure_known<LanesAlone<Sse2Lanes, Sse2Lanes>>(m, known, may_reuse);
}

__attribute__((target("avx2"))) double measure_known_avx2(const Measure& m, SegmentMaxima& known, bool may_reuse) {
    return measure_known<LanesAlone<Avx2Lanes, Avx2Lanes>>(m, known, may_reuse);
}

__attribute__((target("avx512f,avx512dq,avx512vl"))) double measure_known_avx512(const Measure& m, SegmentMaxima& known,
                                                                                 bool may_reuse) {
    return measure_known<LanesAlone<Avx512Lanes, Avx512NarrowLanes, 16>>(m, known, may_reuse);
}
#endif

double measure_known_scalar(const Measure& m, SegmentMaxima& known, bool may_reuse) {
    return measure_known<ScalarAlone>(m, known, may_reuse);
}

// The AVX-512 lanes need DQ and VL besides F; without them, AVX2's.
VectorLevel measure_level(VectorLevel level) {
    return level == VectorLevel::Avx512 && !has_avx512_extensions() ? VectorLevel::Avx2 : level;
}

using KnownMeasureFunction = double (*)(const Measure&, SegmentMaxima&, bool);

KnownMeasureFunction pick_known_measure(VectorLevel level) {
    switch (measure_level(level)) {
#if TAVERLIN_X86_VECTOR
        case VectorLevel::Avx512: return measure_known_avx512;
        case VectorLevel::Avx2: return measure_known_avx2;
        case VectorLevel::Sse2: return measure_known_sse2;
#endif
        default: return measure_known_scalar;
    }
}

MeasureFunction pick_measure(VectorLevel level) {
    switch (measure_level(level)) {
#if TAVERLIN_X86_VECTOR
        case VectorLevel::Avx512: return measure_avx512;
        case VectorLevel::Avx2: return measure_avx2;
        case VectorLevel::Sse2: return measure_sse2;
#endif
        default: return measure_scalar;
    }
}

// A candidate that keeps more than one point in `dense_share` has segments
// of a point or two, which cost about as much to measure again as to look up
// and record. On line values other than the last measure's (another grid,
// told by the two ends, which are always retained) nothing carries over, and
// a measure that stops at its bound needs to leave nothing but where it
// stopped: the one failing segment is all a recording measure would know
// beyond the ones below the bound. Such a measure takes the plain path. One
// that runs to the end records its maxima: the search reads every failing
// segment from them.
constexpr std::size_t dense_share = 4;

double measure_with(const Measure& m, SegmentMaxima& known, VectorLevel level) {
    known.stopped_at = SegmentMaxima::not_stopped;
    known.stopped_maximum = -1.0;
    if (m.k == 0) {
        known.has_ends = false;
        return pick_known_measure(level)(m, known, true);
    }
    const bool same_line = known.has_ends && std::memcmp(&known.ends[0], &m.line[0], sizeof(double)) == 0 &&
                           std::memcmp(&known.ends[1], &m.line[m.k - 1], sizeof(double)) == 0;
    known.ends = {m.line[0], m.line[m.k - 1]};
    known.has_ends = true;
    if (!same_line && m.stop_above < infinity && m.k > m.series.size / dense_share) {
        known.kept.clear();
        known.line.clear();
        known.maximum.clear();
        Measure recording = m;
        recording.stopped_at = &known.stopped_at;
        const double error = pick_measure(level)(recording);
        if (known.stopped_at != SegmentMaxima::not_stopped && known.stopped_at + 1 < m.k) {
            known.stopped_maximum = ScalarAlone::segment_max(m.segment(known.stopped_at));
        }
        return error;
    }
    return pick_known_measure(level)(m, known, same_line);
}

}  // namespace

double max_deviation(const SeriesView& series, const std::vector<std::size_t>& kept_index,
                     const std::vector<double>& kept_values, double stop_above, VectorLevel level) {
    const Measure m{series, kept_index.data(), kept_index.size(), kept_values.data(), false, stop_above, nullptr};
    return pick_measure(level)(m);
}

double measure_max_error(const SeriesView& series, const std::vector<std::size_t>& kept_index,
                         const std::vector<double>& dequantised, double stop_above, VectorLevel level) {
    if (kept_index.empty() || series.size == 0) {
        return 0.0;
    }
    const Measure m{series, kept_index.data(), kept_index.size(), dequantised.data(), true, stop_above, nullptr};
    return pick_measure(level)(m);
}

double max_deviation(const SeriesView& series, const std::vector<std::size_t>& kept_index,
                     const std::vector<double>& kept_values, double stop_above, SegmentMaxima& known,
                     VectorLevel level) {
    const Measure m{series, kept_index.data(), kept_index.size(), kept_values.data(), false, stop_above, nullptr};
    return measure_with(m, known, level);
}

double long_segment_error(const SeriesView& series, std::size_t left, std::size_t right, double y_left, double y_right,
                          VectorLevel level) {
    const std::size_t kept[2] = {left, right};
    const double line[2] = {y_left, y_right};
    const Measure m{series, kept, 2, line, false, infinity, nullptr};
    return pick_measure(level)(m);
}

double measure_max_error(const SeriesView& series, const std::vector<std::size_t>& kept_index,
                         const std::vector<double>& dequantised, double stop_above, SegmentMaxima& known,
                         VectorLevel level) {
    if (kept_index.empty() || series.size == 0) {
        return 0.0;
    }
    const Measure m{series, kept_index.data(), kept_index.size(), dequantised.data(), true, stop_above, nullptr};
    return measure_with(m, known, level);
}

}  // namespace taverlin
