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
            throw std::invalid_argument("taverlin: timestamps not strictly increasing at index " + std::to_string(i));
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

KeepMask simplify(SimplifyMethod method, const SeriesView& series, std::uint64_t n_out, double epsilon,
                  double time_scale) {
    switch (method) {
        case SimplifyMethod::Vw: return simplify_vw(series, n_out, time_scale);
        case SimplifyMethod::RdpN: return simplify_rdpn(series, n_out, time_scale);
        case SimplifyMethod::Rdp: break;
    }
    return simplify_rdp(series, epsilon, time_scale);
}

// The grid's tolerance. RDP's own tolerance serves; the count-driven
// methods take the largest deviation they left, so the grid adds no more
// error than the simplification did, falling back to `epsilon` and then to
// a millionth of the time scale when they dropped nothing or left no
// deviation.
double quantisation_tolerance(SimplifyMethod method, const SeriesView& series, const KeepMask& mask,
                              const std::vector<std::int64_t>& kept_timestamps, const std::vector<double>& kept_values,
                              double epsilon, double time_scale) {
    if (method == SimplifyMethod::Rdp) {
        return epsilon;
    }
    const double deviation =
        kept_timestamps.size() < series.size ? max_deviation(series, mask, kept_timestamps, kept_values) : 0.0;
    if (deviation > 0.0) {
        return deviation;
    }
    return epsilon > 0.0 ? epsilon : time_scale / 1000000.0;
}

}  // namespace

std::vector<std::uint8_t> compress_series(const std::int64_t* timestamps, std::size_t timestamp_count,
                                          const double* values, std::size_t value_count, SimplifyMethod method,
                                          std::uint64_t n_out, double epsilon, CompressionStats* stats) {
    const double range = validate(timestamps, timestamp_count, values, value_count);
    const SeriesView series{timestamps, values, timestamp_count};
    const std::size_t n = series.size;
    const double time_scale = time_scale_for(range);

    const KeepMask mask = simplify(method, series, n_out, epsilon, time_scale);

    std::size_t k = 0;
    for (const std::uint8_t flag : mask) {
        k += flag != 0;
    }
    if (k > max_kept_count) {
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

    const double tolerance =
        quantisation_tolerance(method, series, mask, kept_timestamps, kept_values, epsilon, time_scale);
    const QuantisedValues quantised = quantise_values(kept_values.data(), k, tolerance);
    // A range just inside the largest double can still rebuild to infinity.
    for (const double value : quantised.dequantised) {
        if (!std::isfinite(value)) {
            throw std::invalid_argument("taverlin: value range too large");
        }
    }
    std::vector<std::uint8_t> stream = encode_stream(method, quantised, kept_timestamps, n);

    if (stats != nullptr) {
        stats->n_input = n;
        stats->n_kept = k;
        stats->bytes_raw = 16 * static_cast<std::uint64_t>(n);
        stats->bytes_compressed = stream.size();
        stats->ratio = static_cast<double>(stats->bytes_raw) / static_cast<double>(stats->bytes_compressed);
        stats->max_error = measure_max_error(series, kept_timestamps, quantised.dequantised);
        stats->quant_bits = quantised.quant_bits;
    }
    return stream;
}

}  // namespace taverlin
