// What the integer sections' pricing (bitpack_price.cpp), writer
// (bitpack_encode.cpp) and reader (bitpack_decode.cpp) share: a block's code,
// the constants of its bits (bitpack.h has the layout) and the residuals of
// an order. Inline, as the writer and the reader use them once a value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "tvln/varint.h"

namespace taverlin {
namespace bitpack_detail {

using varint_detail::bit_width;

inline constexpr unsigned rice_limit = 16;       // quotients from here on escape
inline constexpr unsigned escape_width_bits = 6;  // bit_width(v) - 1, 0 to 63
// Runs: the parameter's top 3 bits are the k of the zero runs (0 to 7: a
// run is at most 128), its low 4 bits the k of the values (0 to 15).
inline constexpr unsigned value_k_bits = 4;

enum Mode : unsigned { plain = 0, rice = 1, runs = 2 };

constexpr std::uint64_t low_bits(unsigned n) {
    return n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
}

constexpr std::uint64_t zigzag(std::uint64_t d) {
    return (d << 1) ^ (0 - (d >> 63));
}
constexpr std::uint64_t unzigzag(std::uint64_t z) {
    return (z >> 1) ^ (0 - (z & 1));
}

// Residuals of one order, one integer at a time, wrapping modulo 2^64.
class Differencer {
public:
    explicit Differencer(unsigned order) : order_(order) {}

    std::uint64_t next(std::uint64_t x) {
        if (order_ == 0) {
            return x;
        }
        const std::uint64_t d = x - previous_;
        previous_ = x;
        if (order_ == 1) {
            return zigzag(d);
        }
        const std::uint64_t dd = d - previous_delta_;
        previous_delta_ = d;
        return zigzag(dd);
    }

private:
    unsigned order_;
    std::uint64_t previous_ = 0;
    std::uint64_t previous_delta_ = 0;
};

struct BlockCode {
    unsigned mode = plain;
    // plain: width; rice: k; runs: k of the runs, then k of the values in
    // the low value_k_bits
    unsigned parameter = 0;
    std::uint64_t minimum = 0;

    bool operator==(const BlockCode& other) const {
        return mode == other.mode && parameter == other.parameter && minimum == other.minimum;
    }
};

// The code a block of `count` residuals r is written with, the previous
// block's being `previous` (null for the first block), and the block's bits
// with its header.
std::pair<BlockCode, std::uint64_t> pick(const std::uint64_t* r, std::size_t count, const BlockCode* previous);

// The order the section is written in, and its bits; pricing may stop once
// they pass stop_above.
std::pair<unsigned, std::uint64_t> cheapest_order(const std::uint64_t* x, std::size_t count,
                                                  std::uint64_t stop_above = ~std::uint64_t{0});

}  // namespace bitpack_detail
}  // namespace taverlin
