// The value grid of the dense stream: value = code * step + value_min, the
// code converted exactly to double (codes stay below 2^53), then one
// multiplication and one addition, each rounded. The dense encoder measures
// its error on these values and every reader rebuilds them with this rule,
// so both agree bit for bit.
#pragma once

#include <cstdint>

namespace taverlin {

inline constexpr std::uint64_t dense_code_limit = std::uint64_t{1} << 53;

inline double dense_value(std::uint64_t code, double step, double value_min) {
    return static_cast<double>(code) * step + value_min;
}

}  // namespace taverlin
