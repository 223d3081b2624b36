// Fixed-width fields of the stream headers: little-endian whatever the host,
// assembled byte by byte so that a stream may start at any address.
#pragma once

#include <cstdint>
#include <cstring>

namespace taverlin {

inline std::uint8_t* put_le(std::uint8_t* out, std::uint64_t x, int width) {
    for (int i = 0; i < width; ++i) {
        *out++ = static_cast<std::uint8_t>(x >> (8 * i));
    }
    return out;
}

inline std::uint64_t get_le(const std::uint8_t* in, int width) {
    std::uint64_t x = 0;
    for (int i = 0; i < width; ++i) {
        x |= static_cast<std::uint64_t>(in[i]) << (8 * i);
    }
    return x;
}

inline std::uint64_t double_bits(double x) {
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return bits;
}

inline double bits_double(std::uint64_t bits) {
    double x;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

}  // namespace taverlin
