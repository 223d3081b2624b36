#include "error_measure.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "cpu.h"
#include "interpolate.h"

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
        const double fraction = static_cast<double>(static_cast<std::uint64_t>(s.timestamps[i]) - s.origin) / s.span;
        const double distance = std::fabs(s.values[i] - (fraction * s.rise + s.y_left));
        running_max = distance > running_max ? distance : running_max;
    }
    return running_max;
}

double segment_max_plain(const Segment& s, double running_max) {
    return segment_max_scalar(s, s.begin, running_max);
}

using SegmentMax = double (*)(const Segment&, double);

#if TAVERLIN_X86_VECTOR
// The same arithmetic in lanes. Division, multiplication, addition,
// subtraction and the sign clear round exactly as their scalar forms, and
// the maximum of the lanes is the maximum of the points whatever the order,
// so every lane width gives the scalar result bit for bit. x86 has no
// unsigned 64-bit to double conversion below AVX-512; the halves are
// converted exactly through the exponent trick and summed with one rounding,
// which is the correctly rounded conversion.
template <typename Vec, typename Bits, int Lanes>
TAVERLIN_ALWAYS_INLINE double segment_max_lanes(const Segment& s, double running_max) {
    Bits origin, low_mask, low_exponent, high_exponent, sign_clear;
    Vec span, rise, y_left, high_offset, best;
    for (int lane = 0; lane < Lanes; ++lane) {
        origin[lane] = s.origin;
        low_mask[lane] = 0xFFFFFFFFu;
        low_exponent[lane] = 0x4330000000000000u;   // 2^52
        high_exponent[lane] = 0x4530000000000000u;  // 2^84
        sign_clear[lane] = 0x7FFFFFFFFFFFFFFFu;
        span[lane] = s.span;
        rise[lane] = s.rise;
        y_left[lane] = s.y_left;
        high_offset[lane] = 0x1.00000001p84;  // 2^84 + 2^52
        best[lane] = running_max;
    }
    std::size_t i = s.begin;
    for (; i + Lanes <= s.end; i += Lanes) {
        Bits t;
        Vec v;
        std::memcpy(&t, s.timestamps + i, sizeof t);
        std::memcpy(&v, s.values + i, sizeof v);
        const Bits difference = t - origin;
        const Vec high = reinterpret_cast<Vec>((difference >> 32) | high_exponent) - high_offset;
        const Vec low = reinterpret_cast<Vec>((difference & low_mask) | low_exponent);
        const Vec fraction = (high + low) / span;
        const Vec gap = v - (fraction * rise + y_left);
        const Vec distance = reinterpret_cast<Vec>(reinterpret_cast<Bits>(gap) & sign_clear);
        best = distance > best ? distance : best;
    }
    for (int lane = 0; lane < Lanes; ++lane) {
        running_max = best[lane] > running_max ? best[lane] : running_max;
    }
    return segment_max_scalar(s, i, running_max);
}

typedef double Double2 __attribute__((vector_size(16)));
typedef std::uint64_t Bits2 __attribute__((vector_size(16)));
typedef double Double4 __attribute__((vector_size(32)));
typedef std::uint64_t Bits4 __attribute__((vector_size(32)));

double segment_max_sse2(const Segment& s, double running_max) {
    return segment_max_lanes<Double2, Bits2, 2>(s, running_max);
}

__attribute__((target("avx2"))) double segment_max_avx2(const Segment& s, double running_max) {
    return segment_max_lanes<Double4, Bits4, 4>(s, running_max);
}
#endif

SegmentMax pick_segment_max() {
    switch (vector_level()) {
#if TAVERLIN_X86_VECTOR
        case VectorLevel::Avx2: return segment_max_avx2;
        case VectorLevel::Sse2: return segment_max_sse2;
#endif
        default: return segment_max_plain;
    }
}

// The running maximum over the points strictly between retained points j and
// j + 1 of `kept_index`, on the line through `line_values` j and j + 1.
double between(SegmentMax segment_max, const SeriesView& series, const std::vector<std::size_t>& kept_index,
               const std::vector<double>& line_values, std::size_t j, double running_max) {
    const std::size_t left = kept_index[j];
    const std::size_t right = kept_index[j + 1];
    const std::int64_t t_left = series.timestamps[left];
    const Segment segment{series.timestamps,
                          series.values,
                          left + 1,
                          right,
                          static_cast<std::uint64_t>(t_left),
                          time_difference(series.timestamps[right], t_left),
                          line_values[j],
                          line_values[j + 1] - line_values[j]};
    return segment_max(segment, running_max);
}

}  // namespace

double max_deviation(const SeriesView& series, const std::vector<std::size_t>& kept_index,
                     const std::vector<double>& kept_values, double stop_above) {
    const SegmentMax segment_max = pick_segment_max();
    double deviation_max = 0.0;
    for (std::size_t j = 0; j + 1 < kept_index.size(); ++j) {
        deviation_max = between(segment_max, series, kept_index, kept_values, j, deviation_max);
        if (deviation_max > stop_above) {
            break;
        }
    }
    return deviation_max;
}

double measure_max_error(const SeriesView& series, const std::vector<std::size_t>& kept_index,
                         const std::vector<double>& dequantised, double stop_above) {
    const std::size_t k = kept_index.size();
    if (k == 0 || series.size == 0) {
        return 0.0;
    }
    const SegmentMax segment_max = pick_segment_max();
    double error_max = 0.0;
    for (std::size_t j = 0; j < k; ++j) {
        // A retained point is rebuilt as its own dequantised value: held
        // there at the ends, and at a fraction of exactly 0 inside.
        const double error = std::fabs(series.values[kept_index[j]] - dequantised[j]);
        error_max = error > error_max ? error : error_max;
        if (j + 1 < k) {
            error_max = between(segment_max, series, kept_index, dequantised, j, error_max);
        }
        if (error_max > stop_above) {
            break;
        }
    }
    return error_max;
}

}  // namespace taverlin
