/*
 * Turns a raw series into an encoded stream: check the input, choose the points to keep, gather
 * them, quantise their values and encode. Validation comes first because the later steps take
 * finite values and strictly increasing timestamps for granted, and the value range it returns
 * sets the time scale for simplification. The keep mask becomes index, timestamp and value arrays
 * in matching order, which the quantiser, the encoder and the error measures share. Bad input ends
 * in std::invalid_argument, so a caller gets a whole stream or none.
 */
#include "pipeline.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "error_measure.h"
#include "plane.h"
#include "quantise.h"
#include "rdp.h"
#include "stream.h"
#include "vw.h"

namespace taverlin {
namespace {

KeepMask simplify(SimplifyMethod method, const SeriesView& series, std::uint64_t n_out, double epsilon,
                  double time_scale) {
    // The count-driven methods ignore `epsilon`, and RDP ignores `n_out`. RDP leaves the switch
    // for the final return, so every path returns a mask.
    switch (method) {
        case SimplifyMethod::Vw: return simplify_vw(series, n_out, time_scale);
        case SimplifyMethod::RdpN: return simplify_rdpn(series, n_out, time_scale);
        case SimplifyMethod::Rdp: break;
    }
    return simplify_rdp(series, epsilon, time_scale);
}

}  // namespace

double validate_series(const std::int64_t* timestamps, std::size_t timestamp_count, const double* values,
                       std::size_t value_count) {
    if (timestamp_count != value_count) {
        throw std::invalid_argument("taverlin: timestamps and values have different lengths");
    }
    const std::size_t n = timestamp_count;
    if (n == 0) {
        throw std::invalid_argument("taverlin: empty input");
    }
    // The whole timestamp scan comes first: a timestamp fault is reported even
    // when a non-finite value comes earlier.
    for (std::size_t i = 1; i < n; ++i) {
        // Equal neighbours are rejected too: interpolation divides by the time between two
        // retained points, which must not be zero.
        if (timestamps[i] <= timestamps[i - 1]) {
            throw std::invalid_argument("taverlin: timestamps not strictly increasing at index " + std::to_string(i));
        }
    }
    double minimum = std::numeric_limits<double>::infinity();
    double maximum = -std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < n; ++i) {
        const double v = values[i];
        // Written as a negated `<=` so that NaN, for which every comparison is false, is rejected
        // along with both infinities.
        if (!(std::fabs(v) <= std::numeric_limits<double>::max())) {
            throw std::invalid_argument("taverlin: non-finite value at index " + std::to_string(i));
        }
        minimum = v < minimum ? v : minimum;
        maximum = v > maximum ? v : maximum;
    }
    // Two finite extremes can still overflow here: 1.5e308 - (-1.5e308) gives +inf. A single point
    // or a constant series gives 0.
    const double range = maximum - minimum;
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
    // Checked before the arrays are sized, so an oversized selection allocates nothing.
    if (k > max_kept_count) {
        throw std::invalid_argument("taverlin: too many points to encode");
    }
    KeptPoints kept;
    kept.indices.resize(k);
    kept.timestamps.resize(k);
    kept.values.resize(k);
    // Without a branch: every point is written to the next free slot, which
    // only a retained one claims.
    std::size_t* index = kept.indices.data();
    std::size_t j = 0;
    // `j < k` ends the loop once the last slot is claimed; otherwise the next write would land
    // past the end. For the mask 1, 0, 1, slot 1 first receives index 1, which is not claimed, and
    // then index 2 overwrites it.
    for (std::size_t i = 0; i < series.size && j < k; ++i) {
        index[j] = i;
        j += mask[i] != 0;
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
    // A zero, negative or NaN `epsilon` fails the test; a time scale of 50 then gives 0.00005.
    return epsilon > 0.0 ? epsilon : time_scale / 1000000.0;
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
    // Eight bytes of timestamp and eight of value per point: 1000 points count as 16000 bytes, so
    // a 2000-byte stream has ratio 8.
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
    // RDP never uses the deviation, and a selection that kept everything has none, so both skip
    // that pass over the series.
    const bool dropped = method != SimplifyMethod::Rdp && kept.indices.size() < series.size;
    const double deviation = dropped ? max_deviation(series, kept.indices, kept.values) : 0.0;
    const double tolerance = quantisation_tolerance(method, deviation, epsilon, time_scale);
    const QuantisedValues quantised = quantise_values(kept.values.data(), kept.values.size(), tolerance);
    // Finite input alone does not ensure this, since grid arithmetic near the largest double can
    // round to infinity. Testing before encoding keeps such values out of a stream.
    if (!rebuilds_finite(quantised)) {
        throw std::invalid_argument("taverlin: value range too large");
    }
    std::vector<std::uint8_t> stream = encode_stream(method, quantised, kept.timestamps, series.size);

    // Passing null saves another pass over the series. The error is taken against the dequantised
    // values, so it covers both dropped points and rounding to the grid.
    if (stats != nullptr) {
        const double max_error = measure_max_error(series, kept.indices, quantised.dequantised);
        *stats = compression_stats(series.size, quantised, stream.size(), max_error);
    }
    return stream;
}

}  // namespace taverlin
