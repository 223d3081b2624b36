#include "varint.h"

#include <stdexcept>

#if TAVERLIN_X86_VECTOR
#include <immintrin.h>
#endif

namespace taverlin {
namespace {

constexpr char corrupt[] = "taverlin: corrupt stream";

void read_varints_scalar(const std::uint8_t* bytes, std::size_t size, std::size_t& position, std::uint64_t* out,
                         std::size_t count) {
    VarintReader reader(bytes, size, position);
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = reader.next();
    }
    position = reader.position();
}

#if TAVERLIN_X86_VECTOR
// Out of line, so that the flattened decoders below keep the throw out of
// their loops.
[[noreturn]] __attribute__((noinline)) void fail_corrupt() {
    throw std::runtime_error(corrupt);
}

// The window a vector decoder scans at a time: bit j of its end mask is set
// when byte j has bit 7 clear, which ends a varint.
constexpr std::size_t window_bytes = 64;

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

struct Sse2Window {
    static std::uint64_t ends(const std::uint8_t* p) {
        std::uint64_t mask = 0;
        for (unsigned part = 0; part < 4; ++part) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * part));
            mask |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(bytes))) << (16 * part);
        }
        return ~mask;
    }
    static std::uint64_t groups(std::uint64_t word) { return gather_groups(word); }
    static std::uint64_t lowest_ends(std::uint64_t ends, std::size_t n) { return lowest_bits(ends, n); }
};

struct Avx2Window {
    __attribute__((target("avx2"))) static std::uint64_t ends(const std::uint8_t* p) {
        const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
        const auto low_mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(low));
        const auto high_mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(high));
        return ~(low_mask | static_cast<std::uint64_t>(high_mask) << 32);
    }
    // pext would be one instruction, but it is microcoded and slow on the
    // AMD processors that have AVX2 without AVX-512.
    static std::uint64_t groups(std::uint64_t word) { return gather_groups(word); }
    static std::uint64_t lowest_ends(std::uint64_t ends, std::size_t n) { return lowest_bits(ends, n); }
};

struct Avx512Window {
    __attribute__((target("avx512f,avx512bw"))) static std::uint64_t ends(const std::uint8_t* p) {
        return ~static_cast<std::uint64_t>(_mm512_movepi8_mask(_mm512_loadu_si512(p)));
    }
    __attribute__((target("bmi2"))) static std::uint64_t groups(std::uint64_t word) {
        return _pext_u64(word, 0x7F7F7F7F7F7F7F7Full);
    }
    // n is below 64 here: the window has more ends than n.
    __attribute__((target("bmi2"))) static std::uint64_t lowest_ends(std::uint64_t ends, std::size_t n) {
        return _pdep_u64((std::uint64_t{1} << n) - 1, ends);
    }
};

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
    std::size_t i = 0;
    // The word loads may start up to seven bytes before a varint.
    for (; i < count && position < 7; ++i) {
        out[i] = read_varint(bytes, size, position);
    }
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
                x = Window::groups(load_word(window + end - 7) >> (8 * (8 - length)));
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

__attribute__((flatten)) void read_varints_sse2(const std::uint8_t* bytes, std::size_t size, std::size_t& position,
                                                std::uint64_t* out, std::size_t count) {
    read_varints_windowed<Sse2Window>(bytes, size, position, out, count);
}

__attribute__((target("avx2"), flatten)) void read_varints_avx2(const std::uint8_t* bytes, std::size_t size,
                                                                std::size_t& position, std::uint64_t* out,
                                                                std::size_t count) {
    read_varints_windowed<Avx2Window>(bytes, size, position, out, count);
}

__attribute__((target("avx512f,avx512bw,bmi2"), flatten)) void read_varints_avx512(
    const std::uint8_t* bytes, std::size_t size, std::size_t& position, std::uint64_t* out, std::size_t count) {
    read_varints_windowed<Avx512Window>(bytes, size, position, out, count);
}
#endif

}  // namespace

void write_varint(std::vector<std::uint8_t>& bytes, std::uint64_t x) {
    std::uint8_t buffer[max_varint_bytes];
    bytes.insert(bytes.end(), buffer, varint_detail::put_varint(buffer, x));
}

std::uint64_t read_varint(const std::uint8_t* bytes, std::size_t size, std::size_t& position) {
    std::uint64_t result = 0;
    for (unsigned shift = 0; shift < 63; shift += 7) {
        if (position >= size) {
            throw std::runtime_error(corrupt);
        }
        const std::uint8_t b = bytes[position++];
        result |= static_cast<std::uint64_t>(b & 0x7F) << shift;
        if ((b & 0x80) == 0) {
            return result;
        }
    }
    // The 10th byte has room for bit 63 only; bits 1 to 6 are ignored and a
    // continuation bit would make the varint longer than any 64-bit value.
    if (position >= size) {
        throw std::runtime_error(corrupt);
    }
    const std::uint8_t b = bytes[position++];
    if ((b & 0x80) != 0) {
        throw std::runtime_error(corrupt);
    }
    return result | (static_cast<std::uint64_t>(b & 0x01) << 63);
}

void read_varints(const std::uint8_t* bytes, std::size_t size, std::size_t& position, std::uint64_t* out,
                  std::size_t count, VectorLevel level) {
    if (level == VectorLevel::Avx512 && !has_avx512_extensions()) {
        level = VectorLevel::Avx2;
    }
    switch (level) {
#if TAVERLIN_X86_VECTOR
        case VectorLevel::Avx512: read_varints_avx512(bytes, size, position, out, count); return;
        case VectorLevel::Avx2: read_varints_avx2(bytes, size, position, out, count); return;
        case VectorLevel::Sse2: read_varints_sse2(bytes, size, position, out, count); return;
#endif
        default: read_varints_scalar(bytes, size, position, out, count); return;
    }
}

}  // namespace taverlin
