#include "pipeline.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "interpolate.h"
#include "quantise.h"
#include "simplify.h"
#include "stream.h"

namespace taverlin {
namespace {

constexpr std::uint64_t max_stream_count = 0xFFFFFFFFu;

// Checks the series and returns its value range (largest minus smallest).
double validate(const std::int64_t* timestamps, std::size_t timestamp_count, const double* values,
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
        if (timestamps[i] <= timestamps[i - 1]) {
            throw std::invalid_argument("taverlin: timestamps not strictly increasing at index " +
                                        std::to_string(i));
        }
    }
    double minimum = std::numeric_limits<double>::infinity();
    double maximum = -std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < n; ++i) {
        const double v = values[i];
        if (!(std::fabs(v) <= std::numeric_limits<double>::max())) {
            throw std::invalid_argument("taverlin: non-finite value at index " + std::to_string(i));
        }
        minimum = v < minimum ? v : minimum;
        maximum = v > maximum ? v : maximum;
    }
    const double range = maximum - minimum;
    // Values of both signs near the largest double: no grid can span them.
    if (std::isinf(range)) {
        throw std::invalid_argument("taverlin: value range too large");
    }
    return range;
}

// The largest vertical distance of a dropped point from the line through its
// retained neighbours, measured on the unquantised values.
double max_deviation(const SeriesView& series, const KeepMask& mask,
                     const std::vector<std::int64_t>& kept_timestamps,
                     const std::vector<double>& kept_values) {
    const std::size_t k = kept_timestamps.size();
    double deviation_max = 0.0;
    std::size_t j = 0;
    for (std::size_t i = 0; i < series.size; ++i) {
        if (mask[i]) {
            continue;
        }
        const std::int64_t t = series.timestamps[i];
        while (j + 1 < k - 1 && t >= kept_timestamps[j + 1]) {
            ++j;
        }
        const double line = interpolate_between(t, kept_timestamps[j], kept_timestamps[j + 1],
                                                kept_values[j], kept_values[j + 1]);
        const double deviation = std::fabs(series.values[i] - line);
        deviation_max = deviation > deviation_max ? deviation : deviation_max;
    }
    return deviation_max;
}

KeepMask simplify(SimplifyMethod method, const SeriesView& series, std::uint64_t n_out, double epsilon,
                  double time_scale) {
    switch (method) {
        case SimplifyMethod::Vw:
            return simplify_vw(series, n_out, time_scale);
        case SimplifyMethod::RdpN:
            return simplify_rdpn(series, n_out, time_scale);
        case SimplifyMethod::Rdp:
            break;
    }
    return simplify_rdp(series, epsilon, time_scale);
}

}  // namespace

double measure_max_error(const SeriesView& series, const std::vector<std::int64_t>& kept_timestamps,
                         const std::vector<double>& dequantised) {
    const std::size_t k = kept_timestamps.size();
    if (k == 0 || series.size == 0) {
        return 0.0;
    }
    const std::int64_t first = kept_timestamps[0];
    const std::int64_t last = kept_timestamps[k - 1];
    double error_max = 0.0;
    std::size_t j = 0;
    for (std::size_t i = 0; i < series.size; ++i) {
        const std::int64_t t = series.timestamps[i];
        double reconstruction;
        if (t <= first) {
            reconstruction = dequantised[0];
        } else if (t >= last) {
            reconstruction = dequantised[k - 1];
        } else {
            // Forward only: the series is ascending, so the bracket never moves back.
            while (j + 1 < k - 1 && t >= kept_timestamps[j + 1]) {
                ++j;
            }
            reconstruction = interpolate_between(t, kept_timestamps[j], kept_timestamps[j + 1],
                                                 dequantised[j], dequantised[j + 1]);
        }
        const double error = std::fabs(series.values[i] - reconstruction);
        error_max = error > error_max ? error : error_max;
    }
    return error_max;
}

std::vector<std::uint8_t> compress_series(const std::int64_t* timestamps, std::size_t timestamp_count,
                                          const double* values, std::size_t value_count,
                                          SimplifyMethod method, std::uint64_t n_out, double epsilon,
                                          CompressionStats* stats) {
    const double range = validate(timestamps, timestamp_count, values, value_count);
    const SeriesView series{timestamps, values, timestamp_count};
    const std::size_t n = series.size;
    const double time_scale = range < 1.0 ? 1.0 : range;

    const KeepMask mask = simplify(method, series, n_out, epsilon, time_scale);

    std::size_t k = 0;
    for (const std::uint8_t flag : mask) {
        k += flag != 0;
    }
    if (k > max_stream_count) {
        throw std::invalid_argument("taverlin: too many points to encode");
    }
    std::vector<std::int64_t> kept_timestamps;
    std::vector<double> kept_values;
    kept_timestamps.reserve(k);
    kept_values.reserve(k);
    for (std::size_t i = 0; i < n; ++i) {
        if (mask[i]) {
            kept_timestamps.push_back(timestamps[i]);
            kept_values.push_back(values[i]);
        }
    }

    double quant_tolerance = epsilon;
    if (method != SimplifyMethod::Rdp) {
        const double deviation = k < n ? max_deviation(series, mask, kept_timestamps, kept_values) : 0.0;
        if (deviation > 0.0) {
            quant_tolerance = deviation;
        } else {
            quant_tolerance = epsilon > 0.0 ? epsilon : time_scale / 1000000.0;
        }
    }

    const QuantisedValues quantised = quantise_values(kept_values.data(), k, quant_tolerance);
    // A range just inside the largest double can still rebuild to infinity.
    for (const double value : quantised.dequantised) {
        if (!std::isfinite(value)) {
            throw std::invalid_argument("taverlin: value range too large");
        }
    }
    const double max_error = measure_max_error(series, kept_timestamps, quantised.dequantised);
    std::vector<std::uint8_t> stream = encode_stream(method, quantised, kept_timestamps, n);

    if (stats != nullptr) {
        stats->n_input = n;
        stats->n_kept = k;
        stats->bytes_raw = 16 * static_cast<std::uint64_t>(n);
        stats->bytes_compressed = stream.size();
        stats->ratio = static_cast<double>(stats->bytes_raw) / static_cast<double>(stats->bytes_compressed);
        stats->max_error = max_error;
        stats->quant_bits = quantised.quant_bits;
    }
    return stream;
}

}  // namespace taverlin
