// The compression pipeline: validates a series, then runs simplification,
// quantisation, the error measures and the stream encoder in order.
//
// The tvln layer: everything the module's nine functions do, on plain
// arrays. This pipeline, the grid (quantise.h), varints (varint.h), the
// stream's layout, encoder and decoder (stream.h), the error measures that
// fill its statistics (error_measure.h) and the interpolation they share with
// the module's interpolate (interpolate.h). Its bytes are fixed. It uses
// base/ and simplify/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/cpu.h"
#include "base/types.h"

namespace taverlin {

// Compresses one series into a complete stream. The two arrays arrive with
// their own lengths and are only read. Validation, first failure wins, each
// as std::invalid_argument:
//   "taverlin: timestamps and values have different lengths"
//   "taverlin: empty input"
//   "taverlin: timestamps not strictly increasing at index <i>"
//   "taverlin: non-finite value at index <i>"
//   "taverlin: value range too large"   (largest minus smallest overflows, or
//                                        a rebuilt value would not be finite)
//   "taverlin: too many points to encode" (more than max_kept_count retained)
// `n_out` is read by Vw and RdpN, `epsilon` by Rdp (its tolerance) and RdpN
// (its fallback quantisation tolerance). `stats`, when given, is written only
// after everything else has succeeded; without it the reconstruction error,
// which only the statistics report, is not measured.
// The steps of compress_series, for callers that choose the kept points
// themselves (the bound search): the same steps give the same bytes.

// Runs the validation of compress_series and returns the value range. Every
// vector level gives the same range, or the same error.
double validate_series(const std::int64_t* timestamps, std::size_t timestamp_count, const double* values,
                       std::size_t value_count, VectorLevel level = widest_vector_level());

// The retained points of `mask`, in order. Throws "taverlin: too many points
// to encode" beyond max_kept_count.
struct KeptPoints {
    std::vector<std::size_t> indices;
    std::vector<std::int64_t> timestamps;
    std::vector<double> values;
};
KeptPoints collect_kept(const SeriesView& series, const KeepMask& mask);

// The grid's tolerance for a method: RDP's `epsilon`; for the count-driven
// methods the largest `deviation` they left (max_deviation), falling back to
// `epsilon` and then to a millionth of the time scale when it is 0.
double quantisation_tolerance(SimplifyMethod method, double deviation, double epsilon, double time_scale);

// A lower bound on measure_max_error for a count-driven candidate whose
// max_deviation is `deviation`, on the grid it gets when its kept values
// span [value_min, value_min + value_range]; 0 when none is known. The
// point of the largest deviation strays at least that far less half the
// grid's step, each kept value being rebuilt within half a step of its own,
// and less roundings of a few units in the last place of the values.
double least_error_on_grid(double deviation, double value_min, double value_range, double time_scale);

// How far measure_max_error can differ between two grids of `bits_a` and
// `bits_b` bits over the same [value_min, value_min + value_range], for the
// same kept points: every rebuilt value lies within half a step of its own
// on either grid, a line between two rebuilt values moves no further than
// its ends, and the roundings are a few units in the last place of the
// values. +inf when either grid is flat or its step cannot be formed.
double grid_change_allowance(int bits_a, int bits_b, double value_min, double value_range);

// Whether every rebuilt value is finite: a range just inside the largest
// double can rebuild to infinity, which compress_series refuses with
// "taverlin: value range too large".
bool rebuilds_finite(const QuantisedValues& quantised);

// The statistics of a finished stream.
CompressionStats compression_stats(std::size_t n_input, const QuantisedValues& quantised, std::size_t stream_size,
                                   double max_error);

std::vector<std::uint8_t> compress_series(const std::int64_t* timestamps, std::size_t timestamp_count,
                                          const double* values, std::size_t value_count, SimplifyMethod method,
                                          std::uint64_t n_out, double epsilon, CompressionStats* stats);

}  // namespace taverlin
