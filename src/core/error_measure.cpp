#include "error_measure.h"

#include <cmath>

#include "interpolate.h"

namespace taverlin {

double max_deviation(const SeriesView& series, const KeepMask& mask, const std::vector<std::int64_t>& kept_timestamps,
                     const std::vector<double>& kept_values) {
    const std::size_t k = kept_timestamps.size();
    double deviation_max = 0.0;
    std::size_t j = 0;
    for (std::size_t i = 0; i < series.size; ++i) {
        if (mask[i]) {
            continue;
        }
        // A dropped point lies strictly inside the kept span: no clamping.
        const std::int64_t t = series.timestamps[i];
        j = advance_bracket(kept_timestamps.data(), k, j, t);
        const double line =
            interpolate_between(t, kept_timestamps[j], kept_timestamps[j + 1], kept_values[j], kept_values[j + 1]);
        const double deviation = std::fabs(series.values[i] - line);
        deviation_max = deviation > deviation_max ? deviation : deviation_max;
    }
    return deviation_max;
}

double measure_max_error(const SeriesView& series, const std::vector<std::int64_t>& kept_timestamps,
                         const std::vector<double>& dequantised, double stop_above) {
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
            j = advance_bracket(kept_timestamps.data(), k, j, t);
            reconstruction =
                interpolate_between(t, kept_timestamps[j], kept_timestamps[j + 1], dequantised[j], dequantised[j + 1]);
        }
        const double error = std::fabs(series.values[i] - reconstruction);
        error_max = error > error_max ? error : error_max;
        if (error_max > stop_above) {
            break;
        }
    }
    return error_max;
}

}  // namespace taverlin
