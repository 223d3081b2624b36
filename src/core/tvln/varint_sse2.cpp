// read_varints at the SSE2 level: the window loop alone, its end masks from
// four 16-byte loads.
#include "tvln/varint_window.h"

#if TAVERLIN_X86_VECTOR
#include <immintrin.h>

namespace taverlin {
namespace varint_detail {
namespace {

// Supplies the window loop with its three primitives using SSE2 and plain integer code.
struct Sse2Window {
    static std::uint64_t ends(const std::uint8_t* p) {
        std::uint64_t mask = 0;
        for (unsigned part = 0; part < 4; ++part) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * part));
            // Widened to 64 bits before shifting, since parts 2 and 3 shift by 32 and 48.
            mask |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(bytes))) << (16 * part);
        }
        // The mask marks continuing bytes, so it is inverted: 0x96 0x01 gives mask bits 1, 0 and
        // an end at bit 1.
        return ~mask;
    }
    static std::uint64_t groups(std::uint64_t word) { return gather_groups(word); }
    // The loop calls this only when the window holds more than n ends, as lowest_bits requires.
    static std::uint64_t lowest_ends(std::uint64_t ends, std::size_t n) { return lowest_bits(ends, n); }
};

}  // namespace

__attribute__((flatten)) void read_varints_sse2(const std::uint8_t* bytes, std::size_t size, std::size_t& position,
                                                std::uint64_t* out, std::size_t count) {
    read_varints_windowed<Sse2Window>(bytes, size, position, out, count);
}

}  // namespace varint_detail
}  // namespace taverlin
#endif
