// The compressed stream: a 32-byte little-endian header ("TVLN", version 1,
// method, quant_bits, reserved, value_min, value_range, n_kept, n_input)
// followed by n_kept value-code varints (first absolute, the rest ZigZag
// deltas) and n_kept timestamp varints (first absolute, the rest unsigned
// deltas modulo 2^64). Varints are unsigned LEB128 of at most 10 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "types.h"

namespace taverlin {

inline constexpr std::size_t header_size = 32;
inline constexpr std::uint8_t format_version = 1;

// Appends x in its shortest LEB128 form (1 to 10 bytes).
void write_varint(std::vector<std::uint8_t>& bytes, std::uint64_t x);

// Reads one varint at `position` and advances past it. Accepts overlong
// forms up to 10 bytes; a 10th byte contributes only its bit 0 and must have
// bit 7 clear. Throws std::runtime_error("taverlin: corrupt stream") when the
// varint runs past `size` or beyond 10 bytes. Never reads at or past `size`.
std::uint64_t read_varint(const std::uint8_t* bytes, std::size_t size, std::size_t& position);

constexpr std::uint64_t zigzag_encode(std::int64_t d) {
    // Arithmetic right shift of a negative value is implementation-defined
    // before C++20, so the sign mask is formed without it.
    const std::uint64_t u = static_cast<std::uint64_t>(d);
    return (u << 1) ^ (0 - (u >> 63));
}

constexpr std::int64_t zigzag_decode(std::uint64_t z) {
    return static_cast<std::int64_t>((z >> 1) ^ (0 - (z & 1)));
}

// (2^quant_bits - 1) as a double: the numerator of quant_scale. No writer
// produces more than 32 bits; a stored 64 or more would need a shift by the
// full width (undefined), so those saturate at 2^64 - 1, the value the
// formula approaches.
double quant_numerator(unsigned quant_bits);

// The one rebuild rule shared by the quantiser and the decoder. Division,
// not multiplication by the reciprocal: both sides must round identically.
inline double dequantise(std::uint32_t code, double quant_scale, double value_min) {
    return static_cast<double>(code) / quant_scale + value_min;
}

// Whether a stream with these header fields rebuilds every value as
// value_min. A NaN range is not flat.
constexpr bool is_flat(unsigned quant_bits, double value_range) {
    return value_range <= 0.0 || quant_bits == 0;
}

// Writes one complete stream. Relies on the caller for k = kept_timestamps
// size >= 1 equal to the number of codes, strictly increasing timestamps,
// codes below 2^quant_bits, and k and n_input below 2^32.
std::vector<std::uint8_t> encode_stream(SimplifyMethod method, const QuantisedValues& quantised,
                                        const std::vector<std::int64_t>& kept_timestamps,
                                        std::uint64_t n_input);

// Parses one stream from `size` bytes at `bytes`; bytes after the timestamp
// section are ignored. Throws std::runtime_error with one of five
// "taverlin: corrupt stream..." messages. Working storage is sized from what
// the bytes can hold, never from the declared count alone.
DecodedSeries decode_stream(const std::uint8_t* bytes, std::size_t size);

}  // namespace taverlin
