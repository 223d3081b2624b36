#include "stream.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "little_endian.h"
#include "quantise.h"
#include "varint.h"

namespace taverlin {
namespace {

std::int64_t code_delta(std::uint32_t current, std::uint32_t previous) {
    return static_cast<std::int64_t>(current) - static_cast<std::int64_t>(previous);
}

}  // namespace

std::size_t encoded_size(const QuantisedValues& quantised, const std::vector<std::int64_t>& kept_timestamps) {
    const std::vector<std::uint32_t>& codes = quantised.codes;
    const std::size_t k = kept_timestamps.size();
    std::size_t payload = varint_length(codes[0]) + varint_length(static_cast<std::uint64_t>(kept_timestamps[0]));
    for (std::size_t i = 1; i < k; ++i) {
        payload += varint_length(zigzag_encode(code_delta(codes[i], codes[i - 1])));
        payload += varint_length(static_cast<std::uint64_t>(kept_timestamps[i]) -
                                 static_cast<std::uint64_t>(kept_timestamps[i - 1]));
    }
    return header_size + payload;
}

std::vector<std::uint8_t> encode_stream(SimplifyMethod method, const QuantisedValues& quantised,
                                        const std::vector<std::int64_t>& kept_timestamps, std::uint64_t n_input) {
    const std::vector<std::uint32_t>& codes = quantised.codes;
    const std::size_t k = kept_timestamps.size();

    // Size the stream exactly first so that it is allocated once and every
    // byte is written in place.
    std::vector<std::uint8_t> stream(encoded_size(quantised, kept_timestamps));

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

DecodedSeries decode_stream(const std::uint8_t* bytes, std::size_t size) {
    if (size < header_size) {
        throw std::runtime_error("taverlin: corrupt stream (too short)");
    }
    if (std::memcmp(bytes, stream_magic, sizeof stream_magic) != 0) {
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
        throw std::runtime_error("taverlin: corrupt stream");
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
        dequantise_in_place(values, n_kept, grid_scale(quant_bits, value_range), value_min);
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
