// The two error measures of a compression, both on the piecewise-linear
// curve through the retained points that interpolate.h defines: how far the
// simplification strays (which sizes the quantisation grid), and how far the
// decoded series strays (the reported max_error).
//
// Both take the retained points by index: ascending, the first 0 and the last
// series.size - 1, as every simplifier keeps both ends. The points between
// two retained ones are then exactly those whose bracket they are, so each
// segment is one tight loop with its ends fixed, and each point gets the
// same arithmetic as interpolate_at would give it.
//
// In this layer rather than with the bound search, its heaviest user: the
// pipeline sizes its grid and fills its statistics with these measures, and
// a layer cannot reach up to the searches.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/cpu.h"
#include "base/types.h"
#include "tvln/interpolate.h"

namespace taverlin {

inline constexpr double infinity = std::numeric_limits<double>::infinity();

// The largest vertical distance of a dropped point from the line through its
// retained neighbours, on the unquantised `kept_values`; 0 when nothing was
// dropped.
//
// Both measures stop after the first segment that takes them above
// `stop_above` and return what they have then, which exceeds it: a search
// often only needs to know that a candidate misses its bound.
//
// `level` is widest_vector_level() or below; every level gives the same
// result.
double max_deviation(const SeriesView& series, const std::vector<std::size_t>& kept_index,
                     const std::vector<double>& kept_values, double stop_above = infinity,
                     VectorLevel level = widest_vector_level());

// The largest |v - r| over the series, r being the value at that timestamp of
// the line through the retained points (held constant outside them), with
// the retained values as the decoder rebuilds them. 0 for an empty side.
double measure_max_error(const SeriesView& series, const std::vector<std::size_t>& kept_index,
                         const std::vector<double>& dequantised, double stop_above = infinity,
                         VectorLevel level = widest_vector_level());

// One point's distance from the line of its segment, which starts at
// `origin` (t_left, as unsigned) with the value `y_left`, lasts `span`
// (time_difference(t_right, t_left)) and rises by `rise` (y_right - y_left):
// interpolate_between's arithmetic, operation for operation. Inside the
// segment t exceeds t_left, so the unsigned difference is exact.
inline double distance_to_segment(std::int64_t t, double v, std::uint64_t origin, double span, double rise,
                                  double y_left) {
    const double fraction = static_cast<double>(static_cast<std::uint64_t>(t) - origin) / span;
    return std::fabs(v - (fraction * rise + y_left));
}

// segment_error() for a segment of more than short_segment points, in lanes
// as wide as `level`.
double long_segment_error(const SeriesView& series, std::size_t left, std::size_t right, double y_left, double y_right,
                          VectorLevel level);

// Segments up to this long are measured inline, without lanes: they are not
// worth the lanes' set-up.
inline constexpr std::size_t short_segment = 16;

// The largest error of the points strictly between two retained ones, `left`
// < `right`, on the line through their values `y_left` and `y_right`: what
// either measure takes from that segment, folded onto 0 (so 0 when it holds
// no point). Every level gives the same number.
inline double segment_error(const SeriesView& series, std::size_t left, std::size_t right, double y_left,
                            double y_right, VectorLevel level = widest_vector_level()) {
    if (right - left > short_segment) {
        return long_segment_error(series, left, right, y_left, y_right, level);
    }
    const std::int64_t t_left = series.timestamps[left];
    const auto origin = static_cast<std::uint64_t>(t_left);
    const double span = time_difference(series.timestamps[right], t_left);
    const double rise = y_right - y_left;
    double maximum = 0.0;
    for (std::size_t i = left + 1; i < right; ++i) {
        const double distance = distance_to_segment(series.timestamps[i], series.values[i], origin, span, rise, y_left);
        maximum = distance > maximum ? distance : maximum;
    }
    return maximum;
}

// What one measure found segment by segment, for the next measure of a
// candidate that shares most of its segments: a search's neighbouring
// candidates differ in few points, and a segment's maximum depends only on
// its two ends and their line values.
//
// A measure of many retained points (segments of a point or two) on line
// values other than the last one's records none of them: it leaves `kept`
// empty, and only says in `stopped_at` which segment took it above its bound,
// if it stopped: the one after the j-th retained point, whose own error may
// have been the one to do it, and in `stopped_maximum` the largest error of
// that segment alone (-1 when there is none). `ends` are the line values of
// the first and last retained points of the last measure, which tell whether
// the next one is on the same line values.
struct SegmentMaxima {
    static constexpr std::size_t not_stopped = static_cast<std::size_t>(-1);
    std::vector<std::size_t> kept;  // the retained points of the last measure
    std::vector<double> line;       // their line values
    std::vector<double> maximum;    // per segment after kept[j]; -1 when it was not measured
    std::vector<double> scratch;    // the next measure's maxima, before they replace these
    std::size_t stopped_at = not_stopped;
    double stopped_maximum = -1.0;
    std::array<double, 2> ends{};
    bool has_ends = false;
};

// max_deviation and measure_max_error, taking from `known` the maxima of
// the segments that it holds with the same ends and line values, and
// leaving there this measure's. The result is the same as without.
double max_deviation(const SeriesView& series, const std::vector<std::size_t>& kept_index,
                     const std::vector<double>& kept_values, double stop_above, SegmentMaxima& known,
                     VectorLevel level = widest_vector_level());
double measure_max_error(const SeriesView& series, const std::vector<std::size_t>& kept_index,
                         const std::vector<double>& dequantised, double stop_above, SegmentMaxima& known,
                         VectorLevel level = widest_vector_level());

}  // namespace taverlin
