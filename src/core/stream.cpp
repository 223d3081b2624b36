#include "stream.h"

#include <cstring>
#include <stdexcept>

namespace taverlin {
namespace {

constexpr char corrupt[] = "taverlin: corrupt stream";

std::size_t varint_size(std::uint64_t x) {
    std::size_t size = 1;
    while (x >= 0x80) {
        x >>= 7;
        ++size;
    }
    return size;
}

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
    std::size_t payload = varint_size(codes[0]) + varint_size(static_cast<std::uint64_t>(kept_timestamps[0]));
    for (std::size_t i = 1; i < k; ++i) {
        payload += varint_size(zigzag_encode(code_delta(codes[i], codes[i - 1])));
        payload += varint_size(static_cast<std::uint64_t>(kept_timestamps[i]) -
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

    out = put_varint(out, codes[0]);
    for (std::size_t i = 1; i < k; ++i) {
        out = put_varint(out, zigzag_encode(code_delta(codes[i], codes[i - 1])));
    }
    // Deltas are taken modulo 2^64: the true positive difference even when it
    // exceeds the signed range.
    out = put_varint(out, static_cast<std::uint64_t>(kept_timestamps[0]));
    for (std::size_t i = 1; i < k; ++i) {
        out = put_varint(out, static_cast<std::uint64_t>(kept_timestamps[i]) -
                                  static_cast<std::uint64_t>(kept_timestamps[i - 1]));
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

    std::size_t position = header_size;
    std::vector<std::uint32_t> codes(n_kept);
    std::uint32_t code = static_cast<std::uint32_t>(read_varint(bytes, size, position));
    codes[0] = code;
    for (std::size_t i = 1; i < n_kept; ++i) {
        // Unsigned wrap-around adds the low 32 bits of the signed delta.
        code += static_cast<std::uint32_t>(zigzag_decode(read_varint(bytes, size, position)));
        codes[i] = code;
    }

    DecodedSeries series;
    series.values.resize(n_kept);
    if (is_flat(quant_bits, value_range)) {
        for (double& value : series.values) {
            value = value_min;
        }
    } else {
        const double quant_scale = quant_numerator(quant_bits) / value_range;
        double* values = series.values.data();
        for (std::size_t i = 0; i < n_kept; ++i) {
            values[i] = dequantise(codes[i], quant_scale, value_min);
        }
    }

    series.timestamps.resize(n_kept);
    std::uint64_t timestamp = read_varint(bytes, size, position);
    series.timestamps[0] = static_cast<std::int64_t>(timestamp);
    for (std::size_t i = 1; i < n_kept; ++i) {
        timestamp += read_varint(bytes, size, position);
        series.timestamps[i] = static_cast<std::int64_t>(timestamp);
    }
    return series;
}

}  // namespace taverlin
