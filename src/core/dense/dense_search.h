// Compression to an error bound for the dense stream: which points to keep
// and how fine a grid to put their values on, so that the stream is as small
// as the search finds while max_error stays within the bound.
//
// The bound is shared between the simplification and the grid. A kept set
// whose largest deviation from its own lines is D leaves B - D for the grid:
// rounding moves each kept value, and so each line, by at most half a step,
// so a step of 2 (B - D) keeps every point within B, which the exact error
// measure then confirms. Spending the whole remainder on the grid is always
// best for that set (a coarser grid is never larger), so the only choice is
// the set: more points leave less deviation and a coarser grid, fewer
// points cost less time data. The search walks that trade-off over the
// number of points kept, for the method's order of importance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "dense/dense_stream.h"

namespace taverlin {

// The orders of importance the search can keep prefixes of. The values are
// the method byte of the dense stream.
enum class DenseMethod : std::uint8_t {
    Rdp = 0,   // largest reach first
    Vw = 1,    // last removed first
    RdpN = 2,  // RDP's sets, named as asked for
    Grid = 3,  // every point, only rounded to the grid
};

struct DenseResult {
    std::vector<std::uint8_t> stream;
    DenseSeries series;      // what the stream holds
    double max_error = 0.0;  // exact, over every input point
};

// Validates the series as compress_series does (the same messages) and
// returns the smallest stream the search finds within `bound`. Throws
// std::invalid_argument("taverlin: max_error below what the dense grid
// reaches ...") when no grid meets the bound (its codes would pass 2^53).
// Without `every_point`, VW and RDP leave out the set of every point (a
// caller that also asks for the grid method has it from there; it is the
// dearest candidate to price). With a `budget`, only streams smaller than
// that many bytes are looked for; the result's stream is empty when the
// search priced sets but none came below it.
DenseResult compress_dense_bound(const std::int64_t* timestamps, std::size_t timestamp_count, const double* values,
                                 std::size_t value_count, DenseMethod method, double bound, bool every_point = true,
                                 std::size_t budget = SIZE_MAX);

// A point count instead of a bound: the points VW or RDP-N keep for `n_out`
// (as simplify_vw and simplify_rdpn choose them), on a grid whose step is
// the largest deviation they leave, so the grid adds at most half as much
// error again (a millionth of the time scale when they leave none).
DenseResult compress_dense_points(const std::int64_t* timestamps, std::size_t timestamp_count, const double* values,
                                  std::size_t value_count, DenseMethod method, std::uint64_t n_out);

}  // namespace taverlin
