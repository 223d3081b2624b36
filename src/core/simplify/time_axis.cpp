// The plane's time axis as RDP's scans read it: every stretched time
// written once into a buffer, a vector at a time where the processor allows,
// and the largest coordinate taken in the same pass for the bounds' slack.
//
// Every level must give the scalar loop's bits: the same conversion, the
// same subtraction and multiplication in the same order, no fused or
// reassociated operation (rdp_scan.cpp says why RDP's arithmetic is fixed).

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "base/cpu.h"
#include "simplify/plane.h"
#include "simplify/rdp.h"
#include "simplify/rdp_scan.h"

namespace taverlin {

namespace {

// Writes the plane's time axis into `time` (series.size doubles; the scan
// reads it many times over) and returns, from the same pass, the largest
// magnitude that bound_slack turns into the bounds' slack.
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

}  // namespace taverlin
