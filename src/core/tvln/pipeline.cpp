#include "tvln/pipeline.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "base/cpu.h"
#include "base/large_buffer.h"
#include "base/little_endian.h"
#include "simplify/plane.h"
#include "simplify/rdp.h"
#include "simplify/vw.h"
#include "tvln/error_measure.h"
#include "tvln/quantise.h"
#include "tvln/stream.h"

namespace taverlin {
namespace {

KeepMask simplify(SimplifyMethod method, const SeriesView& series, std::uint64_t n_out, double epsilon,
                  double time_scale) {
    switch (method) {
        case SimplifyMethod::Vw: return simplify_vw(series, n_out, time_scale);
        case SimplifyMethod::RdpN: return simplify_rdpn(series, n_out, time_scale);
        case SimplifyMethod::Rdp: break;
    }
    return simplify_rdp(series, epsilon, time_scale);
}

// The first i >= 1 whose timestamp does not exceed the one before, or n.
std::size_t first_unordered_scalar(const std::int64_t* timestamps, std::size_t from, std::size_t n) {
    for (std::size_t i = from; i < n; ++i) {
        if (timestamps[i] <= timestamps[i - 1]) {
            return i;
        }
    }
    return n;
}

// Where the values' checks stand after a prefix: the smallest and largest
// value so far, in the scalar loop's sense (a later value replaces only a
// strictly smaller or larger one).
struct ValueScan {
    std::size_t non_finite;  // its index, or n
    double minimum;
    double maximum;
};

void scan_values_scalar(const double* values, std::size_t from, std::size_t n, ValueScan& scan) {
    for (std::size_t i = from; i < n; ++i) {
        const double v = values[i];
        if (!(std::fabs(v) <= std::numeric_limits<double>::max())) {
            scan.non_finite = i;
            return;
        }
        scan.minimum = v < scan.minimum ? v : scan.minimum;
        scan.maximum = v > scan.maximum ? v : scan.maximum;
    }
    scan.non_finite = n;
}

#if TAVERLIN_X86_VECTOR
// Both checks in lanes, a block at a time with no branch per point; a block
// that holds a fault is scanned again by the scalar code, which names the
// first one. The lanes' minimum and maximum are the scalar loop's values,
// whatever the order. Only a zero's sign depends on which zero came first,
// and the range cannot tell: a zero extreme meets a nonzero one, whose
// difference with either zero is the same, unless every value is a zero,
// and then the first lane, which holds the first value, is folded first.
constexpr std::size_t check_block = 256;

template <typename I64>
TAVERLIN_ALWAYS_INLINE std::size_t first_unordered_lanes(const std::int64_t* timestamps, std::size_t n) {
    constexpr std::size_t width = sizeof(I64) / sizeof(std::int64_t);
    std::size_t i = 1;
    for (; i + check_block <= n; i += check_block) {
        I64 unordered = I64{} + 0;
        for (std::size_t j = i; j < i + check_block; j += width) {
            I64 current;
            I64 previous;
            std::memcpy(&current, timestamps + j, sizeof current);
            std::memcpy(&previous, timestamps + j - 1, sizeof previous);
            unordered |= current <= previous;
        }
        std::int64_t any = 0;
        for (std::size_t lane = 0; lane < width; ++lane) {
            any |= unordered[lane];
        }
        if (any != 0) {
            break;
        }
    }
    return first_unordered_scalar(timestamps, i, n);
}

template <typename I64, typename F64>
TAVERLIN_ALWAYS_INLINE void scan_values_lanes(const double* values, std::size_t n, ValueScan& scan) {
    constexpr std::size_t width = sizeof(F64) / sizeof(double);
    F64 lowest = F64{} + std::numeric_limits<double>::infinity();
    F64 highest = F64{} - std::numeric_limits<double>::infinity();
    const I64 magnitude_bits = I64{} + 0x7FFFFFFFFFFFFFFF;
    const F64 largest = F64{} + std::numeric_limits<double>::max();
    std::size_t i = 0;
    for (; i + check_block <= n; i += check_block) {
        I64 bad = I64{} + 0;
        for (std::size_t j = i; j < i + check_block; j += width) {
            F64 v;
            std::memcpy(&v, values + j, sizeof v);
            const F64 magnitude = reinterpret_cast<F64>(reinterpret_cast<I64>(v) & magnitude_bits);
            bad |= ~(magnitude <= largest);
            lowest = v < lowest ? v : lowest;
            highest = v > highest ? v : highest;
        }
        std::int64_t any = 0;
        for (std::size_t lane = 0; lane < width; ++lane) {
            any |= bad[lane];
        }
        if (any != 0) {
            break;
        }
    }
    for (std::size_t lane = 0; lane < width; ++lane) {
        scan.minimum = lowest[lane] < scan.minimum ? lowest[lane] : scan.minimum;
        scan.maximum = highest[lane] > scan.maximum ? highest[lane] : scan.maximum;
    }
    scan_values_scalar(values, i, n, scan);
}

using Avx2I64 = std::int64_t __attribute__((vector_size(32)));
using Avx2F64 = double __attribute__((vector_size(32)));
using Avx512I64 = std::int64_t __attribute__((vector_size(64)));
using Avx512F64 = double __attribute__((vector_size(64)));

__attribute__((target("avx2"))) std::size_t first_unordered_avx2(const std::int64_t* timestamps, std::size_t n) {
    return first_unordered_lanes<Avx2I64>(timestamps, n);
}
__attribute__((target("avx512f"))) std::size_t first_unordered_avx512(const std::int64_t* timestamps, std::size_t n) {
    return first_unordered_lanes<Avx512I64>(timestamps, n);
}
__attribute__((target("avx2"))) void scan_values_avx2(const double* values, std::size_t n, ValueScan& scan) {
    scan_values_lanes<Avx2I64, Avx2F64>(values, n, scan);
}
__attribute__((target("avx512f"))) void scan_values_avx512(const double* values, std::size_t n, ValueScan& scan) {
    scan_values_lanes<Avx512I64, Avx512F64>(values, n, scan);
}
#endif

std::size_t first_unordered(const std::int64_t* timestamps, std::size_t n, VectorLevel level) {
#if TAVERLIN_X86_VECTOR
    if (level == VectorLevel::Avx512) {
        return first_unordered_avx512(timestamps, n);
    }
    if (level == VectorLevel::Avx2) {
        return first_unordered_avx2(timestamps, n);
    }
#endif
    static_cast<void>(level);
    return first_unordered_scalar(timestamps, 1, n);
}

ValueScan scan_values(const double* values, std::size_t n, VectorLevel level) {
    ValueScan scan{n, std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
#if TAVERLIN_X86_VECTOR
    if (level == VectorLevel::Avx512) {
        scan_values_avx512(values, n, scan);
        return scan;
    }
    if (level == VectorLevel::Avx2) {
        scan_values_avx2(values, n, scan);
        return scan;
    }
#endif
    static_cast<void>(level);
    scan_values_scalar(values, 0, n, scan);
    return scan;
}

}  // namespace

double validate_series(const std::int64_t* timestamps, std::size_t timestamp_count, const double* values,
                       std::size_t value_count, VectorLevel level) {
    if (timestamp_count != value_count) {
        throw std::invalid_argument("taverlin: timestamps and values have different lengths");
    }
    const std::size_t n = timestamp_count;
    if (n == 0) {
        throw std::invalid_argument("taverlin: empty input");
    }
    // The whole timestamp scan comes first: a timestamp fault is reported even
    // when a non-finite value comes earlier.
    const std::size_t unordered = first_unordered(timestamps, n, level);
    if (unordered < n) {
        throw std::invalid_argument("taverlin: timestamps not strictly increasing at index " +
                                    std::to_string(unordered));
    }
    const ValueScan scan = scan_values(values, n, level);
    if (scan.non_finite < n) {
        throw std::invalid_argument("taverlin: non-finite value at index " + std::to_string(scan.non_finite));
    }
    const double range = scan.maximum - scan.minimum;
    // Values of both signs near the largest double: no grid can span them.
    if (std::isinf(range)) {
        throw std::invalid_argument("taverlin: value range too large");
    }
    return range;
}

KeptPoints collect_kept(const SeriesView& series, const KeepMask& mask) {
    std::size_t k = 0;
    for (const std::uint8_t flag : mask) {
        k += flag != 0;
    }
    if (k > max_kept_count) {
        throw std::invalid_argument("taverlin: too many points to encode");
    }
    KeptPoints kept;
    resize_large(kept.indices, k);
    resize_large(kept.timestamps, k);
    resize_large(kept.values, k);
    // Eight flags a word: a retained point costs a step, a word without one
    // a test. Most masks keep a small share of the series, and a write per
    // point would cost every point a step.
    std::size_t* index = kept.indices.data();
    std::size_t j = 0;
    std::size_t i = 0;
    for (; i + 8 <= series.size; i += 8) {
        const std::uint64_t word = get_le(mask.data() + i, 8);
        // Bit 7 of every byte that is not 0, without a carry between bytes.
        std::uint64_t flags = (((word & 0x7F7F7F7F7F7F7F7Full) + 0x7F7F7F7F7F7F7F7Full) | word) & 0x8080808080808080ull;
        while (flags != 0) {
            index[j++] = i + static_cast<std::size_t>(__builtin_ctzll(flags)) / 8;
            flags &= flags - 1;
        }
    }
    for (; i < series.size; ++i) {
        if (mask[i] != 0) {
            index[j++] = i;
        }
    }
    for (j = 0; j < k; ++j) {
        kept.timestamps[j] = series.timestamps[index[j]];
        kept.values[j] = series.values[index[j]];
    }
    return kept;
}

// RDP's own tolerance serves; the count-driven methods take the largest
// deviation they left, so the grid adds no more error than the
// simplification did, falling back to `epsilon` and then to a millionth of
// the time scale when they dropped nothing or left no deviation.
double quantisation_tolerance(SimplifyMethod method, double deviation, double epsilon, double time_scale) {
    if (method == SimplifyMethod::Rdp) {
        return epsilon;
    }
    if (deviation > 0.0) {
        return deviation;
    }
    return epsilon > 0.0 ? epsilon : time_scale / 1000000.0;
}

namespace {

// Half the step of a grid of `bits` bits over `value_range` (> 0): how far
// a rebuilt value may lie from its own. +inf when the step cannot be formed.
double half_step(int bits, double value_range) {
    if (bits < 1) {
        return infinity;
    }
    const double scale = grid_scale(static_cast<unsigned>(bits), value_range);
    return std::isfinite(scale) && scale > 0.0 ? 0.5 / scale : infinity;
}

// The roundings of the rebuilt values and of the lines between them are
// some dozens of units in the last place of the largest value: 2^-40 of it
// leaves a wide margin.
double rounding_margin(double value_min, double value_range) {
    return std::fmax(std::fabs(value_min), std::fabs(value_min + value_range)) * 0x1p-40;
}

}  // namespace

double least_error_on_grid(double deviation, double value_min, double value_range, double time_scale) {
    // Under a 32-bit grid's step, the step is capped and may exceed the
    // deviation; a flat or unbuildable grid says nothing.
    if (!(value_range > 0.0) || !(deviation >= value_range / quant_numerator(32))) {
        return 0.0;
    }
    const int bits =
        quant_bits_for(value_range, quantisation_tolerance(SimplifyMethod::RdpN, deviation, 0.0, time_scale));
    const double least = deviation - half_step(bits, value_range) - rounding_margin(value_min, value_range);
    return least > 0.0 ? least : 0.0;
}

double grid_change_allowance(int bits_a, int bits_b, double value_min, double value_range) {
    if (!(value_range > 0.0)) {
        return infinity;
    }
    const double allowance =
        half_step(bits_a, value_range) + half_step(bits_b, value_range) + rounding_margin(value_min, value_range);
    return std::isfinite(allowance) ? allowance : infinity;
}

bool rebuilds_finite(const QuantisedValues& quantised) {
    for (const double value : quantised.dequantised) {
        if (!std::isfinite(value)) {
            return false;
        }
    }
    return true;
}

CompressionStats compression_stats(std::size_t n_input, const QuantisedValues& quantised, std::size_t stream_size,
                                   double max_error) {
    CompressionStats stats;
    stats.n_input = n_input;
    stats.n_kept = quantised.codes.size();
    stats.bytes_raw = 16 * static_cast<std::uint64_t>(n_input);
    stats.bytes_compressed = stream_size;
    stats.ratio = static_cast<double>(stats.bytes_raw) / static_cast<double>(stats.bytes_compressed);
    stats.max_error = max_error;
    stats.quant_bits = quantised.quant_bits;
    return stats;
}

std::vector<std::uint8_t> compress_series(const std::int64_t* timestamps, std::size_t timestamp_count,
                                          const double* values, std::size_t value_count, SimplifyMethod method,
                                          std::uint64_t n_out, double epsilon, CompressionStats* stats) {
    const double range = validate_series(timestamps, timestamp_count, values, value_count);
    const SeriesView series{timestamps, values, timestamp_count};
    const double time_scale = time_scale_for(range);

    const KeepMask mask = simplify(method, series, n_out, epsilon, time_scale);
    const KeptPoints kept = collect_kept(series, mask);
    const bool dropped = method != SimplifyMethod::Rdp && kept.indices.size() < series.size;
    const double deviation = dropped ? max_deviation(series, kept.indices, kept.values) : 0.0;
    const double tolerance = quantisation_tolerance(method, deviation, epsilon, time_scale);
    const QuantisedValues quantised = quantise_values(kept.values.data(), kept.values.size(), tolerance);
    if (!rebuilds_finite(quantised)) {
        throw std::invalid_argument("taverlin: value range too large");
    }
    std::vector<std::uint8_t> stream = encode_stream(method, quantised, kept.timestamps, series.size);

    if (stats != nullptr) {
        const double max_error = measure_max_error(series, kept.indices, quantised.dequantised);
        *stats = compression_stats(series.size, quantised, stream.size(), max_error);
    }
    return stream;
}

}  // namespace taverlin
