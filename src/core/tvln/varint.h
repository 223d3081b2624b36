// Varints and ZigZag, the integer coding of the stream: unsigned LEB128 of at
// most 10 bytes, seven bits a byte, low group first, bit 7 set on every byte
// but the last. Signed deltas are ZigZag-coded first so that small
// magnitudes of either sign take one byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/cpu.h"

namespace taverlin {

inline constexpr std::size_t max_varint_bytes = 10;

// Appends x in its shortest LEB128 form (1 to 10 bytes).
void write_varint(std::vector<std::uint8_t>& bytes, std::uint64_t x);

// Reads one varint at `position` and advances past it. Accepts overlong
// forms up to 10 bytes; a 10th byte contributes only its bit 0 and must have
// bit 7 clear. Throws std::runtime_error("taverlin: corrupt stream") when the
// varint runs past `size` or beyond 10 bytes. Never reads at or past `size`.
std::uint64_t read_varint(const std::uint8_t* bytes, std::size_t size, std::size_t& position);

// Reads `count` varints from `position` on into `out`, advancing `position`
// past the last: the values, acceptance rules and error of read_varint,
// varint after varint, and never a read at or past `size`. Where 64 bytes
// remain, the vector levels find the ends of all varints of those bytes at
// once and decode them without a branch per byte; AVX-512 also takes runs of
// equal-length varints eight at a time through a byte shuffle, and AVX2 any
// four varints of up to eight bytes (a shuffle per pair of lengths) and
// one-byte varints sixteen at a time. The rest goes through read_varint.
// Every level gives the same result.
void read_varints(const std::uint8_t* bytes, std::size_t size, std::size_t& position, std::uint64_t* out,
                  std::size_t count, VectorLevel level);

constexpr std::uint64_t zigzag_encode(std::int64_t d) {
    // Arithmetic right shift of a negative value is implementation-defined
    // before C++20, so the sign mask is formed without it.
    const std::uint64_t u = static_cast<std::uint64_t>(d);
    return (u << 1) ^ (0 - (u >> 63));
}

constexpr std::int64_t zigzag_decode(std::uint64_t z) {
    return static_cast<std::int64_t>((z >> 1) ^ (0 - (z & 1)));
}

// The writer's building blocks, inline because the encoder calls them once
// per varint.
namespace varint_detail {

// Writes into storage that the caller has already sized.
inline std::uint8_t* put_varint(std::uint8_t* out, std::uint64_t x) {
    while (x >= 0x80) {
        *out++ = static_cast<std::uint8_t>(x | 0x80);
        x >>= 7;
    }
    *out++ = static_cast<std::uint8_t>(x);
    return out;
}

// Eight stream bytes from one little-endian word, whatever the host order.
inline void store_word(std::uint8_t* out, std::uint64_t word) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    word = __builtin_bswap64(word);
#endif
    std::memcpy(out, &word, sizeof word);
}

inline unsigned bit_width(std::uint64_t x) {
    unsigned n = 0;
#if defined(__GNUC__)
    n = x == 0 ? 0 : 64 - static_cast<unsigned>(__builtin_clzll(x));
#else
    while (x != 0) {
        x >>= 1;
        ++n;
    }
#endif
    return n;
}

// The bytes of a varint of x below 2^56, continuation bits included, in one
// little-endian word to be stored with a single write: three shift-and-mask
// steps spread the 7-bit groups apart, with no branch per byte.
inline std::uint64_t spread_varint(std::uint64_t x, std::size_t length) {
    x = (x & 0x000000000FFFFFFFull) | ((x & 0x00FFFFFFF0000000ull) << 4);
    x = (x & 0x00003FFF00003FFFull) | ((x & 0x0FFFC0000FFFC000ull) << 2);
    x = (x & 0x007F007F007F007Full) | ((x & 0x3F803F803F803F80ull) << 1);
    return x | (0x8080808080808080ull & ((std::uint64_t{1} << (8 * (length - 1))) - 1));
}

}  // namespace varint_detail

// Bytes of the shortest LEB128 form of x, without a loop.
inline std::size_t varint_length(std::uint64_t x) {
    return (varint_detail::bit_width(x | 1) + 6) / 7;
}

// Writes varints into storage the caller has sized exactly for them (with
// varint_length), a word at a time while eight bytes of room remain. The
// bytes are those of write_varint.
class VarintWriter {
public:
    VarintWriter(std::uint8_t* out, std::uint8_t* end) : out_(out), end_(end) {}

    void put(std::uint64_t x) {
        const std::size_t length = varint_length(x);
        if (length <= 8 && end_ - out_ >= 8) {
            varint_detail::store_word(out_, varint_detail::spread_varint(x, length));
            out_ += length;
            return;
        }
        out_ = varint_detail::put_varint(out_, x);
    }

private:
    std::uint8_t* out_;
    std::uint8_t* end_;
};

// Reads varints from `size` bytes starting at `position`, with exactly the
// acceptance rules and errors of read_varint; faster where ten bytes remain.
class VarintReader {
public:
    VarintReader(const std::uint8_t* bytes, std::size_t size, std::size_t position)
        : bytes_(bytes), size_(size), position_(position) {}

    std::uint64_t next() {
        if (size_ - position_ >= max_varint_bytes) {
            // At least ten bytes remain, so no byte of this varint can lie
            // past the end and the per-byte bounds checks can go. The length
            // test per byte stays: lengths repeat, the branch predictor
            // learns them, and this beat branch-free word decoding here.
            // A 10th byte needs the checks of read_varint, which follows.
            const std::uint8_t* p = bytes_ + position_;
            std::uint64_t result = 0;
            for (unsigned k = 0; k < max_varint_bytes - 1; ++k) {
                const std::uint64_t b = p[k];
                result |= (b & 0x7F) << (7 * k);
                if (b < 0x80) {
                    position_ += k + 1;
                    return result;
                }
            }
        }
        return read_varint(bytes_, size_, position_);
    }

    std::size_t position() const { return position_; }

private:
    const std::uint8_t* bytes_;
    std::size_t size_;
    std::size_t position_;
};

}  // namespace taverlin
