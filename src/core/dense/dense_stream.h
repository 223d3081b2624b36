// The dense stream: kept points on a value grid (dense_grid.h), with exact
// nanosecond timestamps. Little-endian; the README has the table.
//
//   offset  size  field
//        0     4  magic "TVLD"
//        4     1  format version (2)
//        5     1  method: 0 rdp, 1 vw, 2 rdpn, 3 grid (every point kept)
//        6     8  value_min (IEEE-754 double)
//       14     8  step (IEEE-754 double)
//       22     8  first timestamp (int64)
//       30   var  n_kept, n_input, time unit, time section bytes, value
//                 section bytes: five LEB128 varints
//   then the time section: a layout byte, 0 for the gaps
//   (t[i] - t[i-1]) / unit for i = 1 .. n_kept - 1 as one integer section,
//   1 for the same gaps against a clock (dense_time.cpp says how); and
//   the value section, the n_kept codes. Integer sections are those of
//   bitpack.h; the stream ends where the value section ends.
//
// The dense layer: the package's own stream, apart from the module's. Its
// layout and codec (this file), its time section (dense_time.h), its integer
// sections (bitpack.h, priced, written and read in files of their own), its
// value grid (dense_grid.h) and the search for the smallest stream within a
// bound (dense_search.h). It uses base/, simplify/ (the orders in which
// points are kept) and tvln/ (varints, the series' validation, the exact
// error measures); nothing in search/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace taverlin {

inline constexpr char dense_magic[4] = {'T', 'V', 'L', 'D'};
inline constexpr std::uint8_t dense_version = 2;
inline constexpr std::uint8_t dense_method_grid = 3;
// The fixed fields, before the varints.
inline constexpr std::size_t dense_fixed_size = 30;

struct DenseSeries {
    std::uint8_t method = 0;
    std::uint64_t n_input = 0;
    double value_min = 0.0;
    double step = 0.0;
    std::vector<std::int64_t> timestamps;  // strictly increasing, at least one
    std::vector<std::uint64_t> codes;      // one per timestamp, each below 2^53
};

// Writes one stream. Throws std::invalid_argument ("taverlin: dense ...")
// for what no reader would accept: no points, counts that differ, a method
// above 3, n_input below the kept count (or above it for method 3),
// timestamps not strictly increasing, a code at or above 2^53, or a
// value_min or step that is not finite.
std::vector<std::uint8_t> encode_dense(const DenseSeries& series);

// The parts of a stream's size, priced without writing it: the search
// weighs many candidates and writes one. dense_time_size gives the time unit
// and the time section's bytes of strictly increasing timestamps,
// dense_value_size the value section's bytes, dense_size the whole stream's.
// Sections dearer than `stop_above` bytes may be priced only that far (see
// integers_size).
std::pair<std::uint64_t, std::size_t> dense_time_size(const std::int64_t* timestamps, std::size_t count,
                                                      std::size_t stop_above = SIZE_MAX);
std::size_t dense_value_size(const std::uint64_t* codes, std::size_t count, std::size_t stop_above = SIZE_MAX);
std::size_t dense_size(std::size_t n_kept, std::uint64_t n_input, std::uint64_t unit, std::size_t time_bytes,
                       std::size_t value_bytes);

// A stream's header, checked against its size: the counts a reader sizes
// its arrays by, before decode_dense_points fills them.
struct DenseHeader {
    std::uint8_t method = 0;
    std::uint64_t n_input = 0;
    double value_min = 0.0;
    double step = 0.0;
    std::int64_t first = 0;
    std::size_t n_kept = 0;  // at most 128 per bit of either section
    std::uint64_t unit = 1;
    const std::uint8_t* time_section = nullptr;
    std::size_t time_bytes = 0;
    const std::uint8_t* value_section = nullptr;
    std::size_t value_bytes = 0;
};

// Throws as decode_dense does.
DenseHeader read_dense_header(const std::uint8_t* bytes, std::size_t size);

// The points of a stream whose header was read, into n_kept timestamps and
// n_kept codes, values rebuilt on the grid, or both (either may be null).
// Throws as decode_dense does; the outputs are then partly written.
void decode_dense_points(const DenseHeader& header, std::int64_t* timestamps, std::uint64_t* codes, double* values);

// Reads one stream of exactly `size` bytes. Throws std::runtime_error
// ("taverlin: corrupt dense stream (...)", the check that failed in the
// parentheses). Storage is allocated only for counts that the sections'
// bytes can hold: at most 128 points per bit of section, 16 bytes a point.
DenseSeries decode_dense(const std::uint8_t* bytes, std::size_t size);

}  // namespace taverlin
