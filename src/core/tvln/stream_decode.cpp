// The module stream's decoder: the header's checks, then both sections a
// block at a time, varints read at the vector level and rebuilt into values
// and timestamps.
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "base/little_endian.h"
#include "tvln/quantise.h"
#include "tvln/stream.h"
#include "tvln/varint.h"

#if TAVERLIN_X86_VECTOR
#include <immintrin.h>
#endif

namespace taverlin {
namespace {

// Varints per block of the decoder: 2 KB of buffer.
constexpr std::size_t decode_block = 256;

// Timestamp deltas per block, read straight into the output and summed
// there: 8 KB, still in the first-level cache for the sums, and a quarter of
// the calls, whose ends (the last few varints, one by one) cost 15 us in
// 100,000 points at 256.
constexpr std::size_t stamp_block = 1024;

// Varints the general path reads where a run of one-byte codes breaks.
constexpr std::size_t one_byte_break = 16;

// The values of `count` codes from their ZigZag deltas on `code`; returns the
// last code.
TAVERLIN_ALWAYS_INLINE std::uint32_t rebuild_values_scalar(const std::uint64_t* deltas, std::size_t count,
                                                           std::uint32_t code, bool flat, double quant_scale,
                                                           double value_min, double* values) {
    for (std::size_t i = 0; i < count; ++i) {
        // Unsigned wrap-around adds the low 32 bits of the signed delta.
        code += static_cast<std::uint32_t>(zigzag_decode(deltas[i]));
        values[i] = static_cast<double>(code);
    }
    if (flat) {
        std::fill(values, values + count, value_min);
    } else {
        dequantise_in_place(values, count, quant_scale, value_min);
    }
    return code;
}

// Sums `count` deltas in place onto `timestamp`, modulo 2^64; returns the
// last sum.
TAVERLIN_ALWAYS_INLINE std::uint64_t sum_deltas_scalar(std::uint64_t* deltas, std::size_t count,
                                                       std::uint64_t timestamp) {
    for (std::size_t i = 0; i < count; ++i) {
        timestamp += deltas[i];
        deltas[i] = timestamp;
    }
    return timestamp;
}

#if TAVERLIN_X86_VECTOR
typedef std::uint64_t Bits8 __attribute__((vector_size(64)));
typedef double Double8 __attribute__((vector_size(64)));

// Eight running sums at once: three shift-and-add steps give each lane the
// sum of itself and the lanes below it, and the carry (the previous block's
// last sum in every lane) is added on top. Integer addition is exact modulo
// 2^64, so the order of the additions does not matter.
__attribute__((target("avx512f"))) TAVERLIN_ALWAYS_INLINE Bits8 prefix_sum8(Bits8 x, Bits8 carry) {
    const Bits8 zero{};
    x += __builtin_shufflevector(x, zero, 8, 0, 1, 2, 3, 4, 5, 6);
    x += __builtin_shufflevector(x, zero, 8, 8, 0, 1, 2, 3, 4, 5);
    x += __builtin_shufflevector(x, zero, 8, 8, 8, 8, 0, 1, 2, 3);
    return x + carry;
}

__attribute__((target("avx512f"))) TAVERLIN_ALWAYS_INLINE Bits8 last_lane(Bits8 x) {
    return __builtin_shufflevector(x, x, 7, 7, 7, 7, 7, 7, 7, 7);
}

// The codes are summed in 64-bit lanes and cut to their low 32 bits, which
// is the sum modulo 2^32; converted to double (exact below 2^53) and
// rebuilt with the same division and addition as dequantise().
__attribute__((target("avx512f,avx512dq"))) std::uint32_t rebuild_values_avx512(const std::uint64_t* deltas,
                                                                                std::size_t count, std::uint32_t code,
                                                                                bool flat, double quant_scale,
                                                                                double value_min, double* values) {
    const Bits8 zero{};
    // Filled lane by lane: 0.0 + x would turn a value_min of -0.0 into +0.0.
    const Double8 scale = {quant_scale, quant_scale, quant_scale, quant_scale,
                           quant_scale, quant_scale, quant_scale, quant_scale};
    const Double8 minimum = {value_min, value_min, value_min, value_min, value_min, value_min, value_min, value_min};
    Bits8 carry = zero + code;
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        Bits8 z;
        std::memcpy(&z, deltas + i, sizeof z);
        const Bits8 sums = prefix_sum8((z >> 1) ^ (zero - (z & 1)), carry);
        carry = last_lane(sums);
        const Double8 codes = __builtin_convertvector(sums & 0xFFFFFFFFu, Double8);
        const Double8 rebuilt = flat ? minimum : codes / scale + minimum;
        std::memcpy(values + i, &rebuilt, sizeof rebuilt);
    }
    code = static_cast<std::uint32_t>(carry[0]);
    return rebuild_values_scalar(deltas + i, count - i, code, flat, quant_scale, value_min, values + i);
}

__attribute__((target("avx512f"))) std::uint64_t sum_deltas_avx512(std::uint64_t* deltas, std::size_t count,
                                                                   std::uint64_t timestamp) {
    Bits8 carry = Bits8{} + timestamp;
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        Bits8 x;
        std::memcpy(&x, deltas + i, sizeof x);
        carry = prefix_sum8(x, carry);
        std::memcpy(deltas + i, &carry, sizeof carry);
        carry = last_lane(carry);
    }
    return sum_deltas_scalar(deltas + i, count - i, carry[0]);
}
// As rebuild_values_avx512, four values a step in 128-bit registers: the
// codes are summed modulo 2^32 in 32-bit lanes, which is all rebuild_values
// keeps of them, and made doubles exactly by placing each in the mantissa of
// 2^52 and taking 2^52 away (AVX2 has no unsigned conversion); then the same
// division and addition per value as dequantise(). 64-bit lanes of 256-bit
// registers lost on processors that split 256-bit operations in two: their
// sums need cross-lane shuffles, and the divider is the bound either way
// (0.16 ms against 0.11 for 100,000 values).
__attribute__((target("avx2"))) std::uint32_t rebuild_values_avx2(const std::uint64_t* deltas, std::size_t count,
                                                                  std::uint32_t code, bool flat, double quant_scale,
                                                                  double value_min, double* values) {
    const __m128d scale = _mm_set1_pd(quant_scale);
    const __m128d minimum = _mm_set1_pd(value_min);
    // 2^52's high word beside a code puts the code in its mantissa.
    const __m128i two52_high = _mm_set1_epi32(0x43300000);
    const __m128d two52 = _mm_set1_pd(4503599627370496.0);
    __m128i carry = _mm_set1_epi32(static_cast<int>(code));
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(deltas + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(deltas + i + 2));
        // ZigZag's low 32 bits: the 64-bit shift brings bit 32 down first,
        // then the low words of both registers go into one.
        const __m128 halves = _mm_shuffle_ps(_mm_castsi128_ps(_mm_srli_epi64(a, 1)),
                                             _mm_castsi128_ps(_mm_srli_epi64(b, 1)), _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 low_words = _mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), _MM_SHUFFLE(2, 0, 2, 0));
        const __m128i sign =
            _mm_sub_epi32(_mm_setzero_si128(), _mm_and_si128(_mm_castps_si128(low_words), _mm_set1_epi32(1)));
        __m128i sums = _mm_xor_si128(_mm_castps_si128(halves), sign);
        sums = _mm_add_epi32(sums, _mm_slli_si128(sums, 4));
        sums = _mm_add_epi32(sums, _mm_slli_si128(sums, 8));
        sums = _mm_add_epi32(sums, carry);
        carry = _mm_shuffle_epi32(sums, _MM_SHUFFLE(3, 3, 3, 3));
        if (flat) {
            _mm_storeu_pd(values + i, minimum);
            _mm_storeu_pd(values + i + 2, minimum);
        } else {
            const __m128d low = _mm_sub_pd(_mm_castsi128_pd(_mm_unpacklo_epi32(sums, two52_high)), two52);
            const __m128d high = _mm_sub_pd(_mm_castsi128_pd(_mm_unpackhi_epi32(sums, two52_high)), two52);
            _mm_storeu_pd(values + i, _mm_add_pd(_mm_div_pd(low, scale), minimum));
            _mm_storeu_pd(values + i + 2, _mm_add_pd(_mm_div_pd(high, scale), minimum));
        }
    }
    code = static_cast<std::uint32_t>(_mm_cvtsi128_si32(carry));
    return rebuild_values_scalar(deltas + i, count - i, code, flat, quant_scale, value_min, values + i);
}

// Two sums to a 128-bit lane, four a step as two lanes whose totals feed the
// carry. Wider lanes lost here: on processors that split 256-bit operations
// in two, the cross-lane shuffles of a four-lane prefix sum cost more than
// they save. Plain SSE2, so that both vector levels run it.
std::uint64_t sum_deltas_sse2(std::uint64_t* deltas, std::size_t count, std::uint64_t timestamp) {
    __m128i carry = _mm_set1_epi64x(static_cast<long long>(timestamp));
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(deltas + i));
        __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(deltas + i + 2));
        low = _mm_add_epi64(low, _mm_slli_si128(low, 8));
        high = _mm_add_epi64(high, _mm_slli_si128(high, 8));
        const __m128i low_total = _mm_unpackhi_epi64(low, low);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(deltas + i), _mm_add_epi64(low, carry));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(deltas + i + 2),
                         _mm_add_epi64(high, _mm_add_epi64(carry, low_total)));
        carry = _mm_add_epi64(carry, _mm_add_epi64(low_total, _mm_unpackhi_epi64(high, high)));
    }
    return sum_deltas_scalar(deltas + i, count - i, static_cast<std::uint64_t>(_mm_cvtsi128_si64(carry)));
}
#endif

// Grids of at most 2^10 codes, the common case (a few bits suffice for a
// tolerance that is a small part of the range), are rebuilt from a table of
// every code's value, made with dequantise() itself: a load per value
// instead of a division, whose throughput bounds the lane forms. The table
// pays for itself once the stream has as many points as the grid has codes.
constexpr unsigned max_table_bits = 10;

// Grids of at most 2^5 codes also get a table of every pair of codes'
// values, so that the one-byte codes' lookups load and store two values at
// once; it pays for itself once the stream has as many points as pairs.
constexpr unsigned max_pair_table_bits = 5;

struct ValueTable {
    double value[std::size_t{1} << max_table_bits];
    std::uint32_t last_code;
    unsigned bits;
    // Pair (a, b) at 2 * (a * 2^bits + b): the values of a, then of b.
    std::vector<double> pairs;
};

bool fill_value_table(ValueTable& table, unsigned quant_bits, bool flat, double quant_scale, double value_min,
                      std::size_t n_kept) {
    if (flat || quant_bits > max_table_bits || n_kept < (std::size_t{1} << quant_bits)) {
        return false;
    }
    table.bits = quant_bits;
    table.last_code = (std::uint32_t{1} << quant_bits) - 1;
    for (std::uint32_t code = 0; code <= table.last_code; ++code) {
        table.value[code] = dequantise(static_cast<double>(code), quant_scale, value_min);
    }
    const std::size_t pairs = std::size_t{1} << (2 * quant_bits);
    if (quant_bits <= max_pair_table_bits && n_kept >= pairs) {
        table.pairs.resize(2 * pairs);
        for (std::size_t pair = 0; pair < pairs; ++pair) {
            table.pairs[2 * pair] = table.value[pair >> quant_bits];
            table.pairs[2 * pair + 1] = table.value[pair & table.last_code];
        }
    }
    return true;
}

// The values of a block from the table. A stream may hold codes past the
// grid (a damaged one does), so the codes' bits are gathered on the way and
// a block with any code past the table is rebuilt again by division; the
// index is cut to the table meanwhile, so that no load leaves it.
std::uint32_t rebuild_from_table(const ValueTable& table, const std::uint64_t* deltas, std::size_t count,
                                 std::uint32_t code, double quant_scale, double value_min, double* values,
                                 VectorLevel level);

std::uint32_t rebuild_values(const std::uint64_t* deltas, std::size_t count, std::uint32_t code, bool flat,
                             double quant_scale, double value_min, double* values, VectorLevel level) {
#if TAVERLIN_X86_VECTOR
    if (level == VectorLevel::Avx512) {
        return rebuild_values_avx512(deltas, count, code, flat, quant_scale, value_min, values);
    }
    if (level == VectorLevel::Avx2) {
        return rebuild_values_avx2(deltas, count, code, flat, quant_scale, value_min, values);
    }
#endif
    static_cast<void>(level);
    return rebuild_values_scalar(deltas, count, code, flat, quant_scale, value_min, values);
}

std::uint32_t rebuild_from_table(const ValueTable& table, const std::uint64_t* deltas, std::size_t count,
                                 std::uint32_t code, double quant_scale, double value_min, double* values,
                                 VectorLevel level) {
    const std::uint32_t first_code = code;
    std::uint32_t seen = 0;
    for (std::size_t i = 0; i < count; ++i) {
        code += static_cast<std::uint32_t>(zigzag_decode(deltas[i]));
        seen |= code;
        values[i] = table.value[code & table.last_code];
    }
    if (seen > table.last_code) {
        return rebuild_values(deltas, count, first_code, false, quant_scale, value_min, values, level);
    }
    return code;
}

#if TAVERLIN_X86_VECTOR
// Each 16-bit lane the sum of itself and the lanes below it.
__attribute__((target("avx2"))) TAVERLIN_ALWAYS_INLINE __m128i prefix_sum_16x8(__m128i x) {
    x = _mm_add_epi16(x, _mm_slli_si128(x, 2));
    x = _mm_add_epi16(x, _mm_slli_si128(x, 4));
    return _mm_add_epi16(x, _mm_slli_si128(x, 8));
}

__attribute__((target("avx2"))) TAVERLIN_ALWAYS_INLINE __m128i unzigzag_16x8(__m128i z) {
    const __m128i sign = _mm_sub_epi16(_mm_setzero_si128(), _mm_and_si128(z, _mm_set1_epi16(1)));
    return _mm_xor_si128(_mm_srli_epi16(z, 1), sign);
}

// Lanes at most `last` as unsigned 16-bit numbers: a negative sum is above.
__attribute__((target("avx2"))) TAVERLIN_ALWAYS_INLINE __m128i within(__m128i x, __m128i last) {
    return _mm_cmpeq_epi16(_mm_min_epu16(x, last), x);
}

// One-byte value codes on a table's grid, sixteen a step, the common case
// of a smooth series: the varints are their bytes, so they are read, ZigZag
// decoded and summed onto the code in 16-bit lanes (a code below 2^10 and
// sixteen deltas of at most 64 either way stay far inside them; the sums
// are exact, so modulo 2^32 they are the same), and the values are loaded
// from the table. The steps stop at the first sixteen bytes that hold a
// longer varint or a code past the grid, or where fewer than sixteen bytes
// or values remain; the general path takes over there. Returns the values
// written, and advances `position` and `code` past them.
__attribute__((target("avx2"))) std::size_t rebuild_one_byte_codes_avx2(const std::uint8_t* bytes, std::size_t size,
                                                                        std::size_t& position, std::size_t count,
                                                                        std::uint32_t& code, const ValueTable& table,
                                                                        double* values) {
    std::size_t done = 0;
    if (code > table.last_code) {
        return done;
    }
    const __m128i last = _mm_set1_epi16(static_cast<std::int16_t>(table.last_code));
    const __m128i top_lane = _mm_set1_epi16(0x0F0E);
    // The code in every lane, kept in the register from step to step: a
    // round trip through a general register would lie on the steps' path.
    __m128i base = _mm_set1_epi16(static_cast<std::int16_t>(code));
    const __m128i weights = _mm_set1_epi32(static_cast<int>((1u << 16) | (1u << table.bits)));
    while (count - done >= 16 && size - position >= 16) {
        const __m128i varints = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + position));
        if (_mm_movemask_epi8(varints) != 0) {
            break;
        }
        const __m128i low = _mm_add_epi16(prefix_sum_16x8(unzigzag_16x8(_mm_cvtepu8_epi16(varints))), base);
        const __m128i high =
            _mm_add_epi16(prefix_sum_16x8(unzigzag_16x8(_mm_cvtepu8_epi16(_mm_srli_si128(varints, 8)))),
                          _mm_shuffle_epi8(low, top_lane));
        if (_mm_movemask_epi8(_mm_and_si128(within(low, last), within(high, last))) != 0xFFFF) {
            break;
        }
        if (table.pairs.empty()) {
            alignas(16) std::uint16_t codes[16];
            _mm_store_si128(reinterpret_cast<__m128i*>(codes), low);
            _mm_store_si128(reinterpret_cast<__m128i*>(codes + 8), high);
            for (std::size_t k = 0; k < 16; ++k) {
                values[done + k] = table.value[codes[k]];
            }
        } else {
            // Two codes to a 32-bit lane joined into a pair's index, the
            // first code high.
            alignas(16) std::uint32_t pair[8];
            _mm_store_si128(reinterpret_cast<__m128i*>(pair), _mm_madd_epi16(low, weights));
            _mm_store_si128(reinterpret_cast<__m128i*>(pair + 4), _mm_madd_epi16(high, weights));
            for (std::size_t k = 0; k < 8; ++k) {
                _mm_storeu_pd(values + done + 2 * k, _mm_loadu_pd(table.pairs.data() + 2 * pair[k]));
            }
        }
        base = _mm_shuffle_epi8(high, top_lane);
        done += 16;
        position += 16;
    }
    code = static_cast<std::uint16_t>(_mm_extract_epi16(base, 0));
    return done;
}
#endif

std::uint64_t sum_deltas(std::uint64_t* deltas, std::size_t count, std::uint64_t timestamp, VectorLevel level) {
#if TAVERLIN_X86_VECTOR
    if (level == VectorLevel::Avx512) {
        return sum_deltas_avx512(deltas, count, timestamp);
    }
    if (level != VectorLevel::Scalar) {
        return sum_deltas_sse2(deltas, count, timestamp);
    }
#endif
    static_cast<void>(level);
    return sum_deltas_scalar(deltas, count, timestamp);
}

}  // namespace

StreamFields read_stream_fields(const std::uint8_t* bytes, std::size_t size) {
    if (size < header_size) {
        throw std::runtime_error("taverlin: corrupt stream (too short)");
    }
    if (std::memcmp(bytes, stream_magic, sizeof stream_magic) != 0) {
        throw std::runtime_error("taverlin: corrupt stream (bad magic)");
    }
    if (bytes[4] != format_version) {
        throw std::runtime_error("taverlin: corrupt stream (unsupported version)");
    }
    StreamFields fields;
    fields.quant_bits = bytes[6];
    fields.value_min = bits_double(get_le(bytes + 8, 8));
    fields.value_range = bits_double(get_le(bytes + 16, 8));
    fields.n_kept = static_cast<std::size_t>(get_le(bytes + 24, 4));
    if (fields.n_kept == 0) {
        throw std::runtime_error("taverlin: corrupt stream (n_kept=0)");
    }
    // Every entry takes at least one byte in each section. A count the bytes
    // cannot back would fail at the end of the data anyway; failing now keeps
    // a forged header from sizing a huge allocation.
    if (fields.n_kept > (size - header_size) / 2) {
        throw std::runtime_error("taverlin: corrupt stream");
    }
    return fields;
}

void decode_stream_into(const std::uint8_t* bytes, std::size_t size, const StreamFields& fields,
                        std::int64_t* timestamps, double* values, VectorLevel level) {
    if (level == VectorLevel::Avx512 && !has_avx512_extensions()) {
        level = VectorLevel::Avx2;
    }
    const std::size_t n_kept = fields.n_kept;
    const bool flat = is_flat(fields.quant_bits, fields.value_range);
    const double quant_scale = flat ? 0.0 : grid_scale(fields.quant_bits, fields.value_range);
    const double value_min = fields.value_min;

    // The varints are read a block at a time into a buffer that stays in the
    // first-level cache, and the block is turned into its outputs before the
    // next is read: one pass over the bytes and over each output.
    std::uint64_t raw[decode_block];
    std::size_t position = header_size;

    // The first code stands alone; every later one is a ZigZag delta, added
    // modulo 2^32.
    std::uint32_t code = static_cast<std::uint32_t>(read_varint(bytes, size, position));
    values[0] = flat ? value_min : dequantise(static_cast<double>(code), quant_scale, value_min);
    ValueTable table;
    const bool tabled = fill_value_table(table, fields.quant_bits, flat, quant_scale, value_min, n_kept);
    for (std::size_t first = 1; first < n_kept;) {
        std::size_t count = std::min(decode_block, n_kept - first);
#if TAVERLIN_X86_VECTOR
        if (tabled && level >= VectorLevel::Avx2) {
            const std::size_t done =
                rebuild_one_byte_codes_avx2(bytes, size, position, n_kept - first, code, table, values + first);
            first += done;
            if (first == n_kept) {
                break;
            }
            // After a run of one-byte codes, the general path takes a short
            // block only, so that the next run starts soon.
            count = std::min(done == 0 ? decode_block : one_byte_break, n_kept - first);
        }
#endif
        read_varints(bytes, size, position, raw, count, level);
        code = tabled ? rebuild_from_table(table, raw, count, code, quant_scale, value_min, values + first, level)
                      : rebuild_values(raw, count, code, flat, quant_scale, value_min, values + first, level);
        first += count;
    }

    // The same for the timestamps, whose deltas add modulo 2^64; the deltas
    // are read straight into the output (an unsigned view of its signed
    // elements) and summed there.
    auto* stamps = reinterpret_cast<std::uint64_t*>(timestamps);
    std::uint64_t timestamp = read_varint(bytes, size, position);
    stamps[0] = timestamp;
    for (std::size_t first = 1; first < n_kept; first += stamp_block) {
        const std::size_t count = std::min(stamp_block, n_kept - first);
        read_varints(bytes, size, position, stamps + first, count, level);
        timestamp = sum_deltas(stamps + first, count, timestamp, level);
    }
}

DecodedSeries decode_stream(const std::uint8_t* bytes, std::size_t size, VectorLevel level) {
    const StreamFields fields = read_stream_fields(bytes, size);
    DecodedSeries series;
    series.timestamps.resize(fields.n_kept);
    series.values.resize(fields.n_kept);
    decode_stream_into(bytes, size, fields, series.timestamps.data(), series.values.data(), level);
    return series;
}

}  // namespace taverlin
