// A plain second reading of the stream format, written byte by byte from the
// format's description and sharing no code with the core. The fuzz targets
// and the differential test compare the core's decoder against it exactly:
// results by bits, failures by message. Never linked into the module.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace reference {

struct Decoded {
    std::string error;  // empty on success
    std::vector<std::int64_t> timestamps;
    std::vector<double> values;
    std::size_t end = 0;  // one past the last byte of the timestamp section
};

// One LEB128 varint at `position`; false when it is cut off by the end of the
// data or would take an 11th byte.
inline bool read_varint(const std::uint8_t* bytes, std::size_t size, std::size_t& position, std::uint64_t& out) {
    std::uint64_t result = 0;
    for (int k = 1; k <= 10; ++k) {
        if (position >= size) {
            return false;
        }
        const std::uint8_t b = bytes[position];
        position += 1;
        if (k == 10) {
            if (b & 0x80) {
                return false;
            }
            out = result | (static_cast<std::uint64_t>(b & 1) << 63);
            return true;
        }
        result |= static_cast<std::uint64_t>(b & 0x7F) << (7 * (k - 1));
        if (!(b & 0x80)) {
            out = result;
            return true;
        }
    }
    return false;
}

inline std::int64_t zigzag_decode(std::uint64_t z) {
    const auto half = static_cast<std::int64_t>(z >> 1);
    return (z & 1) ? -half - 1 : half;
}

inline std::uint64_t read_le(const std::uint8_t* p, int width) {
    std::uint64_t x = 0;
    for (int i = width - 1; i >= 0; --i) {
        x = (x << 8) | p[i];
    }
    return x;
}

inline double as_double(std::uint64_t bits) {
    double x;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

inline Decoded decode(const std::uint8_t* bytes, std::size_t size) {
    Decoded r;
    const std::string corrupt = "taverlin: corrupt stream";
    if (size < 32) {
        r.error = corrupt + " (too short)";
        return r;
    }
    if (bytes[0] != 'T' || bytes[1] != 'V' || bytes[2] != 'L' || bytes[3] != 'N') {
        r.error = corrupt + " (bad magic)";
        return r;
    }
    if (bytes[4] != 1) {
        r.error = corrupt + " (unsupported version)";
        return r;
    }
    const unsigned quant_bits = bytes[6];
    const double value_min = as_double(read_le(bytes + 8, 8));
    const double value_range = as_double(read_le(bytes + 16, 8));
    const std::uint64_t n_kept = read_le(bytes + 24, 4);
    if (n_kept == 0) {
        r.error = corrupt + " (n_kept=0)";
        return r;
    }

    // Grown entry by entry: the declared count is never trusted for sizing.
    std::size_t position = 32;
    std::vector<std::uint32_t> codes;
    for (std::uint64_t i = 0; i < n_kept; ++i) {
        std::uint64_t entry;
        if (!read_varint(bytes, size, position, entry)) {
            r.error = corrupt;
            return r;
        }
        if (i == 0) {
            codes.push_back(static_cast<std::uint32_t>(entry));
        } else {
            const auto delta = static_cast<std::uint64_t>(zigzag_decode(entry));
            codes.push_back(static_cast<std::uint32_t>((codes.back() + delta) & 0xFFFFFFFFu));
        }
    }
    std::uint64_t timestamp = 0;
    for (std::uint64_t i = 0; i < n_kept; ++i) {
        std::uint64_t entry;
        if (!read_varint(bytes, size, position, entry)) {
            r.error = corrupt;
            r.timestamps.clear();
            return r;
        }
        timestamp = i == 0 ? entry : timestamp + entry;
        r.timestamps.push_back(static_cast<std::int64_t>(timestamp));
    }

    r.end = position;
    const bool flat = value_range <= 0.0 || quant_bits == 0;
    // Past 63 bits the numerator is held at 2^64 - 1, the value it tends to.
    const std::uint64_t numerator = quant_bits >= 64 ? UINT64_MAX : (std::uint64_t{1} << quant_bits) - 1;
    for (const std::uint32_t code : codes) {
        if (flat) {
            r.values.push_back(value_min);
        } else {
            const double quant_scale = static_cast<double>(numerator) / value_range;
            r.values.push_back(static_cast<double>(code) / quant_scale + value_min);
        }
    }
    return r;
}

inline bool same_bits(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace reference
