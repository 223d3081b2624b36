// read_varints at the AVX2 and AVX-512 levels: several varints a step ahead
// of the window loop, eight of one length at a time (AVX-512) or four of
// any lengths up to eight bytes (AVX2).
#include "tvln/varint_window.h"

#if TAVERLIN_X86_VECTOR
#include <immintrin.h>

namespace taverlin {
namespace varint_detail {
namespace {

// Runs of equal-length varints, which AVX-512 takes eight at a time: two-byte
// codes, five-byte timestamp deltas. For a length L of 1 to 8, run_ends[L]
// has the end bits of varints of length L back to back across a window, and
// run_shuffle[L] takes two such varints from 16 bytes into the two 64-bit
// lanes of a 128-bit lane, each zero-extended (0x80 selects a zero byte).
constexpr std::size_t max_run_length = 8;
constexpr std::size_t run_varints = 8;

constexpr std::uint64_t run_ends_of(std::size_t length) {
    std::uint64_t bits = 0;
    for (std::size_t end = length - 1; end < window_bytes; end += length) {
        bits |= std::uint64_t{1} << end;
    }
    return bits;
}

constexpr std::uint64_t run_ends[max_run_length + 1] = {0,
                                                        run_ends_of(1),
                                                        run_ends_of(2),
                                                        run_ends_of(3),
                                                        run_ends_of(4),
                                                        run_ends_of(5),
                                                        run_ends_of(6),
                                                        run_ends_of(7),
                                                        run_ends_of(8)};

// The bytes of eight varints of each length: where the guess is checked.
constexpr std::uint64_t run_span[max_run_length + 1] = {0,
                                                        0xFFull,
                                                        0xFFFFull,
                                                        0xFFFFFFull,
                                                        0xFFFFFFFFull,
                                                        0xFFFFFFFFFFull,
                                                        0xFFFFFFFFFFFFull,
                                                        0xFFFFFFFFFFFFFFull,
                                                        ~std::uint64_t{0}};

// The pattern repeats in every 128-bit lane of a 512-bit register, which
// loads it whole.
struct alignas(64) RunShuffle {
    std::uint8_t bytes[64];
};

constexpr RunShuffle run_shuffle_of(std::size_t length) {
    RunShuffle shuffle{};
    for (std::size_t lane = 0; lane < 64; lane += 16) {
        for (std::size_t k = 0; k < 8; ++k) {
            shuffle.bytes[lane + k] = k < length ? static_cast<std::uint8_t>(k) : 0x80;
            shuffle.bytes[lane + 8 + k] = k < length ? static_cast<std::uint8_t>(length + k) : 0x80;
        }
    }
    return shuffle;
}

constexpr RunShuffle run_shuffle[max_run_length + 1] = {run_shuffle_of(1), run_shuffle_of(1), run_shuffle_of(2),
                                                        run_shuffle_of(3), run_shuffle_of(4), run_shuffle_of(5),
                                                        run_shuffle_of(6), run_shuffle_of(7), run_shuffle_of(8)};

typedef std::uint64_t Lanes8 __attribute__((vector_size(64)));

// gather_groups in every 64-bit lane; the bytes come with bit 7 set or clear.
__attribute__((target("avx512f"))) TAVERLIN_ALWAYS_INLINE Lanes8 gather_groups_lanes(Lanes8 x) {
    x &= 0x7F7F7F7F7F7F7F7Full;
    x = (x & 0x007F007F007F007Full) | ((x & 0x7F007F007F007F00ull) >> 1);
    x = (x & 0x00003FFF00003FFFull) | ((x & 0x3FFF00003FFF0000ull) >> 2);
    return (x & 0x000000000FFFFFFFull) | ((x & 0x0FFFFFFF00000000ull) >> 4);
}

// floor(d / length) for d up to 64 by a multiply: the divider's latency would
// sit on the loop's path from one window to the next.
constexpr std::uint32_t run_reciprocal[max_run_length + 1] = {0, 1024, 512, 342, 256, 205, 171, 147, 128};

TAVERLIN_ALWAYS_INLINE std::size_t whole_varints(std::size_t bytes, std::size_t length) {
    return (bytes * run_reciprocal[length]) >> 10;
}

constexpr bool reciprocals_exact() {
    for (std::size_t length = 1; length <= max_run_length; ++length) {
        for (std::size_t bytes = 0; bytes <= window_bytes; ++bytes) {
            if (((bytes * run_reciprocal[length]) >> 10) != bytes / length) {
                return false;
            }
        }
    }
    return true;
}
static_assert(reciprocals_exact(), "run_reciprocal must divide exactly over a window");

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

    // Eight varints of `length` bytes from p on, all in one register: two
    // varints to a 128-bit lane, then gather_groups in lanes. vpshufb stays
    // within 128-bit lanes (moving bytes across them would need VBMI), so
    // each lane is loaded from where its two varints start.
    __attribute__((target("avx512f,avx512bw"))) static void run(const std::uint8_t* p, std::size_t length,
                                                                std::uint64_t* out) {
        const std::size_t pair = 2 * length;
        __m512i x = _mm512_castsi128_si512(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        x = _mm512_inserti32x4(x, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + pair)), 1);
        x = _mm512_inserti32x4(x, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2 * pair)), 2);
        x = _mm512_inserti32x4(x, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 3 * pair)), 3);
        const __m512i shuffle = _mm512_load_si512(run_shuffle[length].bytes);
        const auto values = gather_groups_lanes(reinterpret_cast<Lanes8>(_mm512_shuffle_epi8(x, shuffle)));
        std::memcpy(out, &values, sizeof values);
    }
};

// Runs first, while eight varints are wanted and a whole window remains:
// from the window at `at`, the first varint's length L, then how many varints
// of length L follow back to back (the first byte where the window's end
// mask leaves run_ends[L]). Eight lanes are decoded in one go, whatever the
// run's length; only the run's varints count, and the lanes past them are
// written over later (eight are wanted, so they lie inside `out`). A run cut
// short is followed by the varint that cut it, decoded on its own, so that a
// lone varint of another length costs one step, not a run of single steps.
// A first varint longer than eight bytes goes through read_varint with all
// its checks; the rest of the call through the window loop.
template <typename Window>
TAVERLIN_ALWAYS_INLINE void read_varints_runs(const std::uint8_t* bytes, std::size_t size, std::size_t& position,
                                              std::uint64_t* out, std::size_t count) {
    std::size_t i = read_leading_varints(bytes, size, position, out, count);
    std::size_t at = position;
    // The length the last run had, guessed for the next: while the guess
    // holds, the branch is predicted and the next window's address does not
    // wait for this window's end mask.
    std::size_t guess = 2;
    while (count - i >= run_varints && size - at >= window_bytes) {
        const std::uint8_t* window = bytes + at;
        const std::uint64_t ends = Window::ends(window);
        if ((ends & run_span[guess]) == (run_ends[guess] & run_span[guess])) {
            Window::run(window, guess, out + i);
            i += run_varints;
            at += run_varints * guess;
            continue;
        }
        if (ends == 0) {
            // No end in a whole window: the varint at `at` is too long.
            fail_corrupt();
        }
        const auto length = static_cast<std::size_t>(__builtin_ctzll(ends)) + 1;
        if (length > max_run_length) {
            position = at;
            out[i++] = read_varint(bytes, size, position);
            at = position;
            continue;
        }
        const std::uint64_t breaks = ends ^ run_ends[length];
        // The first varint matches, so the first break lies past it.
        const std::size_t matched = breaks == 0 ? window_bytes : static_cast<std::size_t>(__builtin_ctzll(breaks));
        Window::run(window, length, out + i);
        const std::size_t run = whole_varints(matched, length);
        if (run >= run_varints) {
            guess = length;
            i += run_varints;
            at += run_varints * length;
            continue;
        }
        // A lone varint before a run of another length is not the next run's.
        if (run > 1) {
            guess = length;
        }
        i += run;
        const std::size_t start = run * length;
        at += start;
        // The varint that breaks the run; its end bit lies at or past the
        // break, and the run's own ends are cleared from the mask.
        const std::uint64_t later = ends & (~std::uint64_t{0} << start);
        const std::size_t end = later == 0 ? window_bytes : static_cast<std::size_t>(__builtin_ctzll(later));
        const std::size_t single = end + 1 - start;
        if (single <= max_run_length) {
            if (run == 1) {
                guess = single;
            }
            out[i++] = short_varint<Window>(window, end, single);
            at += single;
        } else {
            position = at;
            out[i++] = read_varint(bytes, size, position);
            at = position;
        }
    }
    position = at;
    read_varints_windowed<Window>(bytes, size, position, out + i, count - i);
}

// Mixed lengths, where runs break at almost every step: timestamps whose
// deltas take four or five bytes at random, codes of one to three bytes.
// Four varints of up to eight bytes each are decoded in one step whatever
// their lengths: two 16-byte loads, each ending at the last byte of a pair of
// varints, and a shuffle for that pair's two lengths from pair_shuffle,
// which puts each varint into a 64-bit lane, zero-extended. Only the end
// bits' positions (tzcnt, one blsr after another) lie on the path from one
// step to the next, not the bytes nor the lengths.
constexpr std::size_t max_pair_length = 8;
constexpr std::size_t quad_varints = 4;

struct alignas(16) PairShuffle {
    std::uint8_t bytes[16];
};

struct PairShuffles {
    PairShuffle of[max_pair_length * max_pair_length];
};

constexpr PairShuffles pair_shuffles() {
    PairShuffles table{};
    for (std::size_t a = 1; a <= max_pair_length; ++a) {
        for (std::size_t b = 1; b <= max_pair_length; ++b) {
            PairShuffle& shuffle = table.of[max_pair_length * (a - 1) + (b - 1)];
            const std::size_t first = 16 - a - b;
            for (std::size_t k = 0; k < 8; ++k) {
                shuffle.bytes[k] = k < a ? static_cast<std::uint8_t>(first + k) : 0x80;
                shuffle.bytes[8 + k] = k < b ? static_cast<std::uint8_t>(first + a + k) : 0x80;
            }
        }
    }
    return table;
}

constexpr PairShuffles pair_shuffle = pair_shuffles();

// The loads of a step end at a pair's last byte, which keeps them inside the
// window but lets them start up to 14 bytes before it.
constexpr std::size_t quad_reach_back = 14;

struct Avx2Quads {
    // The 7-bit groups of every 64-bit lane side by side, for lanes of at
    // most eight bytes: two multiply-adds join groups to 14 and then to 28
    // bits, and one shift joins the two halves; fewer operations than the
    // shift-and-mask steps of gather_groups_lanes.
    // Lanes of at most four bytes are whole after the second: their high
    // 32 bits are zero bytes joined, so the join of the halves is left out,
    // four of the step's lane operations (the codes of grids up to 2^28).
    template <bool up_to_four>
    __attribute__((target("avx2"))) static __m256i groups(__m256i x) {
        x = _mm256_and_si256(x, _mm256_set1_epi8(0x7F));
        x = _mm256_maddubs_epi16(_mm256_set1_epi16(static_cast<std::int16_t>(0x8001)), x);
        x = _mm256_madd_epi16(x, _mm256_set1_epi32(0x40000001));
        if (up_to_four) {
            return x;
        }
        const __m256i high = _mm256_slli_epi64(_mm256_srli_epi64(x, 32), 28);
        return _mm256_or_si256(_mm256_blend_epi32(x, _mm256_setzero_si256(), 0xAA), high);
    }

    // Four varints, the second pair ending at window[last] and the first at
    // window[middle]; `first_pair` and `second_pair` index pair_shuffle.
    template <bool up_to_four>
    __attribute__((target("avx2"))) static void quad(const std::uint8_t* window, std::size_t middle, std::size_t last,
                                                     std::size_t first_pair, std::size_t second_pair,
                                                     std::uint64_t* out) {
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(window + middle - 15));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(window + last - 15));
        const __m128i low_shuffle = _mm_load_si128(reinterpret_cast<const __m128i*>(pair_shuffle.of[first_pair].bytes));
        const __m128i high_shuffle =
            _mm_load_si128(reinterpret_cast<const __m128i*>(pair_shuffle.of[second_pair].bytes));
        const __m256i x = _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
        const __m256i shuffle = _mm256_inserti128_si256(_mm256_castsi128_si256(low_shuffle), high_shuffle, 1);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), groups<up_to_four>(_mm256_shuffle_epi8(x, shuffle)));
    }

    // Sixteen one-byte varints, zero-extended.
    __attribute__((target("avx2"))) static void ones(const std::uint8_t* p, std::uint64_t* out) {
        for (std::size_t part = 0; part < 4; ++part) {
            std::uint32_t four;
            std::memcpy(&four, p + 4 * part, sizeof four);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * part),
                                _mm256_cvtepu8_epi64(_mm_cvtsi32_si128(static_cast<int>(four))));
        }
    }
};

// The position of the lowest set bit of x, which is not 0, as a size.
TAVERLIN_ALWAYS_INLINE std::size_t lowest_bit(std::uint64_t x) {
    return static_cast<unsigned>(__builtin_ctzll(x));
}

// The window's steps of four varints, from its end bits on from `start`,
// every varint of at most eight bytes (at most four if `up_to_four`); the
// two forms keep the choice out of the loop.
template <bool up_to_four>
TAVERLIN_ALWAYS_INLINE void quad_steps(const std::uint8_t* window, std::uint64_t ends, std::size_t& start,
                                       std::uint64_t* out, std::size_t& i) {
    while (__builtin_popcountll(ends) >= static_cast<int>(quad_varints)) {
        const std::size_t first = lowest_bit(ends);
        std::uint64_t rest = ends & (ends - 1);
        const std::size_t second = lowest_bit(rest);
        rest &= rest - 1;
        const std::size_t third = lowest_bit(rest);
        rest &= rest - 1;
        const std::size_t fourth = lowest_bit(rest);
        ends = rest & (rest - 1);
        // Each pair's lengths less one, 0 to 7.
        const std::size_t first_pair = max_pair_length * (first - start) + (second - first - 1);
        const std::size_t second_pair = max_pair_length * (third - second - 1) + (fourth - third - 1);
        Avx2Quads::quad<up_to_four>(window, second, fourth, first_pair, second_pair, out + i);
        i += quad_varints;
        start = fourth + 1;
    }
}

// Steps of several varints while a whole window remains and four varints are
// wanted. A window's first decision is made once for the window, not per
// step: the one-byte varints it starts with go sixteen at a time, and where
// no complete varint in it is longer than eight bytes the rest goes four
// varints a step, with no test of their lengths. A window ends at its last
// step, and the next one starts at the first varint not decoded, so that
// windows take much the same number of steps and the loop's exit is
// predicted. A window that starts with a longer varint reads it through
// read_varint, with all its checks; the rest of the call goes through the
// window loop.
template <typename Window>
TAVERLIN_ALWAYS_INLINE void read_varints_quads(const std::uint8_t* bytes, std::size_t size, std::size_t& position,
                                               std::uint64_t* out, std::size_t count) {
    std::size_t i = 0;
    for (; i < count && position < quad_reach_back; ++i) {
        out[i] = read_varint(bytes, size, position);
    }
    std::size_t at = position;
    while (count - i >= quad_varints && size - at >= window_bytes) {
        const std::uint8_t* window = bytes + at;
        const std::uint64_t window_ends = Window::ends(window);
        std::uint64_t ends = window_ends;
        const std::size_t wanted = count - i;
        if ((wanted < window_bytes) && static_cast<std::size_t>(__builtin_popcountll(ends)) > wanted) {
            ends = Window::lowest_ends(ends, wanted);
        }
        // One-byte varints at the window's start, sixteen at a time; their
        // bytes lie inside the window, as their end bits do.
        const std::size_t ones = ~ends == 0 ? window_bytes : lowest_bit(~ends);
        std::size_t start = 0;
        for (; start + 16 <= ones; start += 16) {
            Avx2Quads::ones(window + start, out + i);
            i += 16;
        }
        if (start == window_bytes) {
            at += start;
            continue;
        }
        const std::uint64_t from_start = ~std::uint64_t{0} << start;
        ends &= from_start;
        // Bit j of `long_at` is set where bytes j to j + 7 all continue a
        // varint: some varint from `start` on is longer than eight bytes.
        // The test also takes in the varint cut by the window's end, which
        // takes no step here; a long one there only sends the window to
        // read_varint, as the next window would anyway.
        // Halfway, bit j is set where bytes j to j + 3 all continue: some
        // varint is longer than four bytes, or none is. The lengths are read
        // off the window's own ends: the ends cleared past the last varint
        // wanted would look like one long varint, and send the last window
        // of every call to read_varint one varint at a time.
        std::uint64_t long_at = ~(window_ends | ~from_start);
        long_at &= long_at >> 1;
        long_at &= long_at >> 2;
        const bool up_to_four = (long_at & from_start) == 0;
        long_at &= long_at >> 4;
        if ((long_at & from_start) == 0) {
            if (up_to_four) {
                quad_steps<true>(window, ends, start, out, i);
            } else {
                quad_steps<false>(window, ends, start, out, i);
            }
        }
        at += start;
        if (start == 0) {
            position = at;
            out[i++] = read_varint(bytes, size, position);
            at = position;
        }
    }
    position = at;
    read_varints_windowed<Window>(bytes, size, position, out + i, count - i);
}

}  // namespace

__attribute__((target("avx2"), flatten)) void read_varints_avx2(const std::uint8_t* bytes, std::size_t size,
                                                                std::size_t& position, std::uint64_t* out,
                                                                std::size_t count) {
    read_varints_quads<Avx2Window>(bytes, size, position, out, count);
}

__attribute__((target("avx512f,avx512bw,bmi2"), flatten)) void read_varints_avx512(
    const std::uint8_t* bytes, std::size_t size, std::size_t& position, std::uint64_t* out, std::size_t count) {
    read_varints_runs<Avx512Window>(bytes, size, position, out, count);
}

}  // namespace varint_detail
}  // namespace taverlin
#endif
