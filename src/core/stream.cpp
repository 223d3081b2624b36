#include "stream.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace taverlin {
namespace {

constexpr char corrupt[] = "taverlin: corrupt stream";

// Writes into storage that the caller has already sized.
std::uint8_t* put_varint(std::uint8_t* out, std::uint64_t x) {
    while (x >= 0x80) {
        *out++ = static_cast<std::uint8_t>(x | 0x80);
        x >>= 7;
    }
    *out++ = static_cast<std::uint8_t>(x);
    return out;
}

std::uint8_t* put_le(std::uint8_t* out, std::uint64_t x, int width) {
    for (int i = 0; i < width; ++i) {
        *out++ = static_cast<std::uint8_t>(x >> (8 * i));
    }
    return out;
}

std::uint64_t get_le(const std::uint8_t* in, int width) {
    std::uint64_t x = 0;
    for (int i = 0; i < width; ++i) {
        x |= static_cast<std::uint64_t>(in[i]) << (8 * i);
    }
    return x;
}

std::uint64_t double_bits(double x) {
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return bits;
}

double bits_double(std::uint64_t bits) {
    double x;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

std::int64_t code_delta(std::uint32_t current, std::uint32_t previous) {
    return static_cast<std::int64_t>(current) - static_cast<std::int64_t>(previous);
}

// Eight stream bytes from one little-endian word, whatever the host order.
void store_word(std::uint8_t* out, std::uint64_t word) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    word = __builtin_bswap64(word);
#endif
    std::memcpy(out, &word, sizeof word);
}

unsigned bit_width(std::uint64_t x) {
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

// Bytes of the shortest LEB128 form of x, without a loop.
std::size_t varint_length(std::uint64_t x) {
    return (bit_width(x | 1) + 6) / 7;
}

// The bytes of a varint of x below 2^56, continuation bits included, in one
// little-endian word to be stored with a single write: three shift-and-mask
// steps spread the 7-bit groups apart, with no branch per byte.
std::uint64_t spread_varint(std::uint64_t x, std::size_t length) {
    x = (x & 0x000000000FFFFFFFull) | ((x & 0x00FFFFFFF0000000ull) << 4);
    x = (x & 0x00003FFF00003FFFull) | ((x & 0x0FFFC0000FFFC000ull) << 2);
    x = (x & 0x007F007F007F007Full) | ((x & 0x3F803F803F803F80ull) << 1);
    return x | (0x8080808080808080ull & ((std::uint64_t{1} << (8 * (length - 1))) - 1));
}

// Reads varints from a span: unchecked where ten bytes remain, the
// documented byte-by-byte reader (with all its checks) elsewhere.
class VarintReader {
public:
    VarintReader(const std::uint8_t* bytes, std::size_t size, std::size_t position)
        : bytes_(bytes), size_(size), position_(position) {}

    std::uint64_t next() {
        if (size_ - position_ >= 10) {
            // At least ten bytes remain, so no byte of this varint can lie
            // past the end and the per-byte bounds checks can go. The length
            // test per byte stays: lengths repeat, the branch predictor
            // learns them, and this beat branch-free word decoding here.
            const std::uint8_t* p = bytes_ + position_;
            std::uint64_t result = 0;
            for (unsigned k = 0; k < 9; ++k) {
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

private:
    const std::uint8_t* bytes_;
    std::size_t size_;
    std::size_t position_;
};

// Writes varints into storage already sized for them, a word at a time
// while eight bytes of room remain.
class VarintWriter {
public:
    VarintWriter(std::uint8_t* out, std::uint8_t* end) : out_(out), end_(end) {}

    void put(std::uint64_t x) {
        const std::size_t length = varint_length(x);
        if (length <= 8 && end_ - out_ >= 8) {
            store_word(out_, spread_varint(x, length));
            out_ += length;
            return;
        }
        out_ = put_varint(out_, x);
    }

private:
    std::uint8_t* out_;
    std::uint8_t* end_;
};

// Rebuilds values in place from their codes (already converted to double,
// which is exact): a division by quant_scale, then the addition, exactly as
// dequantise() does, in lanes as wide as the processor has.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
inline __attribute__((always_inline)) void rebuild_values(double* values, std::size_t count, double quant_scale,
                                                         double value_min) {
    for (std::size_t i = 0; i < count; ++i) {
        values[i] = values[i] / quant_scale + value_min;
    }
}

void rebuild_values_sse2(double* values, std::size_t count, double quant_scale, double value_min) {
    rebuild_values(values, count, quant_scale, value_min);
}

__attribute__((target("avx2"))) void rebuild_values_avx2(double* values, std::size_t count, double quant_scale,
                                                         double value_min) {
    rebuild_values(values, count, quant_scale, value_min);
}

void rebuild_all(double* values, std::size_t count, double quant_scale, double value_min) {
    // Chosen once per process; the thread-safe static keeps concurrent
    // first calls from racing on the processor probe.
    static const auto rebuild = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") ? rebuild_values_avx2 : rebuild_values_sse2;
    }();
    rebuild(values, count, quant_scale, value_min);
}
#else
void rebuild_all(double* values, std::size_t count, double quant_scale, double value_min) {
    for (std::size_t i = 0; i < count; ++i) {
        values[i] = values[i] / quant_scale + value_min;
    }
}
#endif

}  // namespace

void write_varint(std::vector<std::uint8_t>& bytes, std::uint64_t x) {
    while (x >= 0x80) {
        bytes.push_back(static_cast<std::uint8_t>(x | 0x80));
        x >>= 7;
    }
    bytes.push_back(static_cast<std::uint8_t>(x));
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

double quant_numerator(unsigned quant_bits) {
    const std::uint64_t numerator =
        quant_bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << quant_bits) - 1;
    return static_cast<double>(numerator);
}

std::vector<std::uint8_t> encode_stream(SimplifyMethod method, const QuantisedValues& quantised,
                                        const std::vector<std::int64_t>& kept_timestamps,
                                        std::uint64_t n_input) {
    const std::vector<std::uint32_t>& codes = quantised.codes;
    const std::size_t k = kept_timestamps.size();

    // Size the stream exactly first so that it is allocated once and every
    // byte is written in place.
    std::size_t payload = varint_length(codes[0]) + varint_length(static_cast<std::uint64_t>(kept_timestamps[0]));
    for (std::size_t i = 1; i < k; ++i) {
        payload += varint_length(zigzag_encode(code_delta(codes[i], codes[i - 1])));
        payload += varint_length(static_cast<std::uint64_t>(kept_timestamps[i]) -
                                 static_cast<std::uint64_t>(kept_timestamps[i - 1]));
    }
    std::vector<std::uint8_t> stream(header_size + payload);

    std::uint8_t* out = stream.data();
    *out++ = 'T';
    *out++ = 'V';
    *out++ = 'L';
    *out++ = 'N';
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

DecodedSeries decode_stream(const std::uint8_t* bytes, std::size_t size) {
    if (size < header_size) {
        throw std::runtime_error("taverlin: corrupt stream (too short)");
    }
    if (std::memcmp(bytes, "TVLN", 4) != 0) {
        throw std::runtime_error("taverlin: corrupt stream (bad magic)");
    }
    if (bytes[4] != format_version) {
        throw std::runtime_error("taverlin: corrupt stream (unsupported version)");
    }
    const unsigned quant_bits = bytes[6];
    const double value_min = bits_double(get_le(bytes + 8, 8));
    const double value_range = bits_double(get_le(bytes + 16, 8));
    const std::size_t n_kept = static_cast<std::size_t>(get_le(bytes + 24, 4));
    if (n_kept == 0) {
        throw std::runtime_error("taverlin: corrupt stream (n_kept=0)");
    }
    // Every entry takes at least one byte in each section. A count the bytes
    // cannot back would fail at the end of the data anyway; failing now keeps
    // a forged header from sizing a huge allocation.
    if (n_kept > (size - header_size) / 2) {
        throw std::runtime_error(corrupt);
    }

    // The codes go straight into the value array as doubles (exact for 32-bit
    // integers) and are rebuilt there in one vector pass afterwards.
    DecodedSeries series;
    series.values.resize(n_kept);
    double* values = series.values.data();
    VarintReader reader(bytes, size, header_size);
    std::uint32_t code = static_cast<std::uint32_t>(reader.next());
    values[0] = static_cast<double>(code);
    for (std::size_t i = 1; i < n_kept; ++i) {
        // Unsigned wrap-around adds the low 32 bits of the signed delta.
        code += static_cast<std::uint32_t>(zigzag_decode(reader.next()));
        values[i] = static_cast<double>(code);
    }
    if (is_flat(quant_bits, value_range)) {
        std::fill(series.values.begin(), series.values.end(), value_min);
    } else {
        rebuild_all(values, n_kept, quant_numerator(quant_bits) / value_range, value_min);
    }

    series.timestamps.resize(n_kept);
    std::int64_t* timestamps = series.timestamps.data();
    std::uint64_t timestamp = reader.next();
    timestamps[0] = static_cast<std::int64_t>(timestamp);
    for (std::size_t i = 1; i < n_kept; ++i) {
        timestamp += reader.next();
        timestamps[i] = static_cast<std::int64_t>(timestamp);
    }
    return series;
}

}  // namespace taverlin
