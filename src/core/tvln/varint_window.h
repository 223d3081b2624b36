// Internal to the varint readers: what read_varints (varint.cpp) and its
// vector levels (varint_sse2.cpp, varint_avx.cpp) share. Each level's entry
// point has the contract of read_varints and runs only where the processor
// has that level. Every level ends with the window loop below, and the
// window loop with the scalar level.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/cpu.h"
#include "tvln/varint.h"

namespace taverlin {
namespace varint_detail {

// The scalar level, which also reads what the vector levels leave.
inline void read_varints_scalar(const std::uint8_t* bytes, std::size_t size, std::size_t& position, std::uint64_t* out,
                                std::size_t count) {
    VarintReader reader(bytes, size, position);
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = reader.next();
    }
    position = reader.position();
}

#if TAVERLIN_X86_VECTOR
// Throws read_varint's error, std::runtime_error("taverlin: corrupt stream").
// Cold, as the compiler found it when it saw the body: the calls to it are
// moved out of the decoders' loops.
[[noreturn]] __attribute__((cold)) void fail_corrupt();

void read_varints_sse2(const std::uint8_t* bytes, std::size_t size, std::size_t& position, std::uint64_t* out,
                       std::size_t count);
__attribute__((target("avx2"))) void read_varints_avx2(const std::uint8_t* bytes, std::size_t size,
                                                       std::size_t& position, std::uint64_t* out, std::size_t count);
__attribute__((target("avx512f,avx512bw,bmi2"))) void read_varints_avx512(const std::uint8_t* bytes, std::size_t size,
                                                                          std::size_t& position, std::uint64_t* out,
                                                                          std::size_t count);

// The window a vector decoder scans at a time: bit j of its end mask is set
// when byte j has bit 7 clear, which ends a varint.
inline constexpr std::size_t window_bytes = 64;

TAVERLIN_ALWAYS_INLINE std::uint64_t load_word(const std::uint8_t* p) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

// The 7-bit groups of the little-endian word's bytes side by side: the
// inverse of spread_varint, in three shift-and-mask steps.
TAVERLIN_ALWAYS_INLINE std::uint64_t gather_groups(std::uint64_t x) {
    x &= 0x7F7F7F7F7F7F7F7Full;
    x = (x & 0x007F007F007F007Full) | ((x & 0x7F007F007F007F00ull) >> 1);
    x = (x & 0x00003FFF00003FFFull) | ((x & 0x3FFF00003FFF0000ull) >> 2);
    return (x & 0x000000000FFFFFFFull) | ((x & 0x0FFFFFFF00000000ull) >> 4);
}

// The lowest n set bits of x, n below its number of set bits.
TAVERLIN_ALWAYS_INLINE std::uint64_t lowest_bits(std::uint64_t x, std::size_t n) {
    std::uint64_t kept = 0;
    for (std::size_t k = 0; k < n; ++k) {
        kept |= x & (0 - x);
        x &= x - 1;
    }
    return kept;
}

// The varints within seven bytes of the stream's start, one by one: the
// word loads of the vector loops may start up to seven bytes before a
// varint. Returns how many it read.
TAVERLIN_ALWAYS_INLINE std::size_t read_leading_varints(const std::uint8_t* bytes, std::size_t size,
                                                        std::size_t& position, std::uint64_t* out, std::size_t count) {
    std::size_t i = 0;
    for (; i < count && position < 7; ++i) {
        out[i] = read_varint(bytes, size, position);
    }
    return i;
}

// A varint of at most eight bytes ending at window[end], from one word load
// that ends at its last byte (so that it stays inside the window); the bytes
// before the varint's first are shifted out.
template <typename Window>
TAVERLIN_ALWAYS_INLINE std::uint64_t short_varint(const std::uint8_t* window, std::size_t end, std::size_t length) {
    return Window::groups(load_word(window + end - 7) >> (8 * (8 - length)));
}

// While a whole window remains, each varint is found from the window's end
// mask (its last byte is the next set bit, its first the byte after the
// previous end) and decoded from one word load, so that the loop carries no
// dependency from one varint's bytes to the next one's position. A varint
// that runs past the window starts the next one. The word is loaded to end
// at the varint's last byte, which keeps it inside the window; the bytes
// before the varint's first are shifted out.
template <typename Window>
TAVERLIN_ALWAYS_INLINE void read_varints_windowed(const std::uint8_t* bytes, std::size_t size, std::size_t& position,
                                                  std::uint64_t* out, std::size_t count) {
    std::size_t i = read_leading_varints(bytes, size, position, out, count);
    std::size_t at = position;
    while (i < count && size - at >= window_bytes) {
        const std::uint8_t* window = bytes + at;
        std::uint64_t ends = Window::ends(window);
        // Only the varints still wanted: the ends past the last are cleared
        // (rarely, once a call), so that the loop needs no count check.
        const std::size_t wanted = count - i;
        if (static_cast<std::size_t>(__builtin_popcountll(ends)) > wanted) {
            ends = Window::lowest_ends(ends, wanted);
        }
        std::size_t start = 0;
        std::size_t length = 0;
        while (ends != 0) {
            // Eight one-byte varints in a row, common for value codes: no
            // masks to work out. Bits below `start` are clear, and a set bit
            // lies at or above it, so the shift stays below 64. Looked for
            // only after a one-byte varint, which keeps the test off the
            // path of longer ones.
            if (length == 1 && ((ends >> start) & 0xFF) == 0xFF) {
                for (std::size_t k = 0; k < 8; ++k) {
                    out[i + k] = window[start + k];
                }
                i += 8;
                ends &= ~(std::uint64_t{0xFF} << start);
                start += 8;
                continue;
            }
            const auto end = static_cast<std::size_t>(__builtin_ctzll(ends));
            length = end + 1 - start;
            std::uint64_t x;
            if (length <= 8) {
                x = short_varint<Window>(window, end, length);
            } else {
                // A 10th byte contributes bit 63 alone; an 11th would make
                // the varint longer than any 64-bit value.
                if (length > max_varint_bytes) {
                    fail_corrupt();
                }
                x = Window::groups(load_word(window + start)) | static_cast<std::uint64_t>(window[start + 8] & 0x7F)
                                                                    << 56;
                if (length == max_varint_bytes) {
                    x |= static_cast<std::uint64_t>(window[start + 9] & 0x01) << 63;
                }
            }
            out[i++] = x;
            start = end + 1;
            ends &= ends - 1;
        }
        if (start == 0) {
            // No end in a whole window: the varint at `at` is too long.
            fail_corrupt();
        }
        at += start;
    }
    position = at;
    read_varints_scalar(bytes, size, position, out + i, count - i);
}
#endif

}  // namespace varint_detail
}  // namespace taverlin
