// The module stream's encoder: its exact length, counted at every vector
// level, and the stream written in place in storage of that length.
#include <cstring>
#include <vector>

#include "base/large_buffer.h"
#include "base/little_endian.h"
#include "tvln/stream.h"
#include "tvln/varint.h"

namespace taverlin {
namespace {

// The bytes of the varints of points 1 to k - 1, both sections.
std::size_t delta_bytes_scalar(const std::uint32_t* codes, const std::int64_t* timestamps, std::size_t k) {
    std::size_t bytes = 0;
    for (std::size_t i = 1; i < k; ++i) {
        bytes += point_pair_size(codes[i - 1], codes[i], timestamps[i - 1], timestamps[i]);
    }
    return bytes;
}

#if TAVERLIN_X86_VECTOR
// A varint's length is one plus the number of its 7-bit groups above the
// first that hold a set bit: shifts and compares in lanes, where the bit
// width has no lane form below AVX-512 CD. The lanes count each group with
// a -1 and are summed at the end; counts are integers, so any width and any
// order give the scalar sum.
template <typename U64>
TAVERLIN_ALWAYS_INLINE void count_groups(const U64& x, U64& negative_count) {
    for (unsigned shift = 7; shift < 64; shift += 7) {
        negative_count += reinterpret_cast<U64>((x >> shift) != 0);
    }
}

template <typename U64, typename U32>
TAVERLIN_ALWAYS_INLINE std::size_t delta_bytes_lanes(const std::uint32_t* codes, const std::int64_t* timestamps,
                                                     std::size_t k) {
    constexpr std::size_t width = sizeof(U64) / sizeof(std::uint64_t);
    U64 negative_count = U64{} + 0;
    std::size_t i = 1;
    for (; i + width <= k; i += width) {
        U32 current32;
        U32 previous32;
        std::memcpy(&current32, codes + i, sizeof current32);
        std::memcpy(&previous32, codes + i - 1, sizeof previous32);
        // code_delta, then ZigZag, modulo 2^64 as the scalar forms.
        const U64 delta = __builtin_convertvector(current32, U64) - __builtin_convertvector(previous32, U64);
        const U64 zigzag = (delta << 1) ^ (U64{} - (delta >> 63));
        count_groups<U64>(zigzag, negative_count);
        U64 current;
        U64 previous;
        std::memcpy(&current, timestamps + i, sizeof current);
        std::memcpy(&previous, timestamps + i - 1, sizeof previous);
        count_groups<U64>(current - previous, negative_count);
    }
    std::uint64_t bytes = 2 * (i - 1);
    for (std::size_t lane = 0; lane < width; ++lane) {
        bytes -= negative_count[lane];
    }
    return static_cast<std::size_t>(bytes) + delta_bytes_scalar(codes + i - 1, timestamps + i - 1, k - (i - 1));
}

using Avx2U64 = std::uint64_t __attribute__((vector_size(32)));
using Avx2U32 = std::uint32_t __attribute__((vector_size(16)));
using Avx512U64 = std::uint64_t __attribute__((vector_size(64)));
using Avx512U32 = std::uint32_t __attribute__((vector_size(32)));

__attribute__((target("avx2"))) std::size_t delta_bytes_avx2(const std::uint32_t* codes, const std::int64_t* timestamps,
                                                             std::size_t k) {
    return delta_bytes_lanes<Avx2U64, Avx2U32>(codes, timestamps, k);
}

__attribute__((target("avx512f"))) std::size_t delta_bytes_avx512(const std::uint32_t* codes,
                                                                  const std::int64_t* timestamps, std::size_t k) {
    return delta_bytes_lanes<Avx512U64, Avx512U32>(codes, timestamps, k);
}
#endif

std::size_t delta_bytes(const std::uint32_t* codes, const std::int64_t* timestamps, std::size_t k, VectorLevel level) {
#if TAVERLIN_X86_VECTOR
    if (level == VectorLevel::Avx512) {
        return delta_bytes_avx512(codes, timestamps, k);
    }
    if (level == VectorLevel::Avx2) {
        return delta_bytes_avx2(codes, timestamps, k);
    }
#endif
    static_cast<void>(level);
    return delta_bytes_scalar(codes, timestamps, k);
}

}  // namespace

std::size_t stream_start_size(std::uint32_t first_code, std::int64_t first_timestamp) {
    return header_size + varint_length(first_code) + varint_length(static_cast<std::uint64_t>(first_timestamp));
}

std::size_t encoded_size(const QuantisedValues& quantised, const std::vector<std::int64_t>& kept_timestamps,
                         VectorLevel level) {
    const std::vector<std::uint32_t>& codes = quantised.codes;
    const std::size_t k = kept_timestamps.size();
    return stream_start_size(codes[0], kept_timestamps[0]) +
           delta_bytes(codes.data(), kept_timestamps.data(), k, level);
}

std::size_t encoded_size(const QuantisedValues& quantised, const std::vector<std::int64_t>& kept_timestamps) {
    return encoded_size(quantised, kept_timestamps, widest_vector_level());
}

std::vector<std::uint8_t> encode_stream(SimplifyMethod method, const QuantisedValues& quantised,
                                        const std::vector<std::int64_t>& kept_timestamps, std::uint64_t n_input) {
    const std::vector<std::uint32_t>& codes = quantised.codes;
    const std::size_t k = kept_timestamps.size();

    // Size the stream exactly first so that it is allocated once and every
    // byte is written in place.
    std::vector<std::uint8_t> stream = make_large<std::uint8_t>(encoded_size(quantised, kept_timestamps));

    std::uint8_t* out = stream.data();
    for (const char letter : stream_magic) {
        *out++ = static_cast<std::uint8_t>(letter);
    }
    *out++ = format_version;
    *out++ = static_cast<std::uint8_t>(method);
    *out++ = static_cast<std::uint8_t>(quantised.quant_bits);
    *out++ = 0;
    out = put_le(out, double_bits(quantised.value_min), 8);
    out = put_le(out, double_bits(quantised.value_range), 8);
    out = put_le(out, k, 4);
    out = put_le(out, n_input, 4);

    VarintWriter writer(out, stream.data() + stream.size());
    writer.put(codes[0]);
    for (std::size_t i = 1; i < k; ++i) {
        writer.put(zigzag_encode(code_delta(codes[i], codes[i - 1])));
    }
    // Deltas are taken modulo 2^64: the true positive difference even when it
    // exceeds the signed range.
    writer.put(static_cast<std::uint64_t>(kept_timestamps[0]));
    for (std::size_t i = 1; i < k; ++i) {
        writer.put(static_cast<std::uint64_t>(kept_timestamps[i]) - static_cast<std::uint64_t>(kept_timestamps[i - 1]));
    }
    return stream;
}

}  // namespace taverlin
