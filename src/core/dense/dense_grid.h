// The value grid of the dense stream: value = code * step + value_min, the
// code converted exactly to double (codes stay below 2^53), then one
// multiplication and one addition, each rounded. The dense encoder measures
// its error on these values and every reader rebuilds them with this rule,
// so both agree bit for bit.
#pragma once

#include <cstdint>

namespace taverlin {

inline constexpr std::uint64_t dense_code_limit = std::uint64_t{1} << 53;

// The code passes through int64 on its way to double: the same exact value
// for every code below 2^53, and one instruction where an unsigned 64-bit
// conversion takes several.
inline double dense_value(std::uint64_t code, double step, double value_min) {
    return static_cast<double>(static_cast<std::int64_t>(code)) * step + value_min;
}

}  // namespace taverlin
