// The compressed stream: a 32-byte little-endian header followed by n_kept
// value-code varints (first absolute, the rest ZigZag deltas) and n_kept
// timestamp varints (first absolute, the rest unsigned deltas modulo 2^64).
//
//   offset  size  field
//        0     4  magic "TVLN"
//        4     1  format version (1)
//        5     1  method (SimplifyMethod)
//        6     1  quant_bits
//        7     1  reserved, written 0, ignored on reading
//        8     8  value_min (IEEE-754 double)
//       16     8  value_range (IEEE-754 double)
//       24     4  n_kept (unsigned)
//       28     4  n_input (unsigned)
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/cpu.h"
#include "base/types.h"
#include "tvln/varint.h"

namespace taverlin {

inline constexpr std::size_t header_size = 32;
inline constexpr char stream_magic[4] = {'T', 'V', 'L', 'N'};
inline constexpr std::uint8_t format_version = 1;

// n_kept is a 32-bit field: no stream holds more points than this.
inline constexpr std::uint64_t max_kept_count = 0xFFFFFFFFu;

// The length in bytes of the stream encode_stream writes for these points,
// without writing it; same contract.
std::size_t encoded_size(const QuantisedValues& quantised, const std::vector<std::int64_t>& kept_timestamps);
// The same count at a given vector level (every level gives the same).
std::size_t encoded_size(const QuantisedValues& quantised, const std::vector<std::int64_t>& kept_timestamps,
                         VectorLevel level);

// The bytes of a stream before its second retained point: the header, the
// first code and the first timestamp.
std::size_t stream_start_size(std::uint32_t first_code, std::int64_t first_timestamp);

// A code's delta on the one before, as the stream stores it (ZigZag next).
inline std::int64_t code_delta(std::uint32_t current, std::uint32_t previous) {
    return static_cast<std::int64_t>(current) - static_cast<std::int64_t>(previous);
}

// The bytes that a retained point after the first adds: its code's ZigZag
// delta and its timestamp's delta on the point before it. A stream's length is
// the start's and these, summed over its points.
inline std::size_t point_pair_size(std::uint32_t previous_code, std::uint32_t code, std::int64_t previous_timestamp,
                                   std::int64_t timestamp) {
    return varint_length(zigzag_encode(code_delta(code, previous_code))) +
           varint_length(static_cast<std::uint64_t>(timestamp) - static_cast<std::uint64_t>(previous_timestamp));
}

// Writes one complete stream. Relies on the caller for k = kept_timestamps
// size >= 1 equal to the number of codes, strictly increasing timestamps,
// codes below 2^quant_bits, and k and n_input at most max_kept_count.
std::vector<std::uint8_t> encode_stream(SimplifyMethod method, const QuantisedValues& quantised,
                                        const std::vector<std::int64_t>& kept_timestamps, std::uint64_t n_input);

// The header fields that decoding uses.
struct StreamFields {
    unsigned quant_bits = 0;
    double value_min = 0.0;
    double value_range = 0.0;
    std::size_t n_kept = 0;
};

// Checks and reads the header of a stream of `size` bytes at `bytes`. Throws
// std::runtime_error with the first failing check's message: "taverlin:
// corrupt stream (too short)", "(bad magic)", "(unsupported version)",
// "(n_kept=0)", or the plain "taverlin: corrupt stream" when the bytes cannot
// hold n_kept entries in each section (at least one byte each). So n_kept is
// backed by the bytes and may size the output.
StreamFields read_stream_fields(const std::uint8_t* bytes, std::size_t size);

// Decodes the two sections of a stream whose fields read_stream_fields
// returned into `timestamps` and `values`, n_kept entries each, in one pass
// over the bytes; bytes after the timestamp section are ignored. Throws
// std::runtime_error("taverlin: corrupt stream") when a varint is cut off or
// longer than 10 bytes, after which the outputs hold no defined contents.
// `level` is widest_vector_level() or below; every level gives the same
// result.
void decode_stream_into(const std::uint8_t* bytes, std::size_t size, const StreamFields& fields,
                        std::int64_t* timestamps, double* values, VectorLevel level = widest_vector_level());

// Both steps into owned vectors: the stream's series, or one of the five
// "taverlin: corrupt stream..." messages above.
DecodedSeries decode_stream(const std::uint8_t* bytes, std::size_t size, VectorLevel level = widest_vector_level());

}  // namespace taverlin
