// Compression to an absolute error bound: the parameter of a method (VW's or
// RDP-N's n_out, RDP's epsilon) whose stream keeps max_error within the bound
// at the fewest bytes the search finds.
//
// Neither simplifier's decisions depend on its parameter: VW removes points
// in one order whatever the target, and RDP's split tree is the same for
// every tolerance. One simplifier run therefore serves every candidate, and
// a candidate costs one pass over the series for its error (two for the
// count-driven methods, whose grid follows their deviation).
//
// The search layer: compression of the module's stream to an error bound,
// the entry here, the candidates (candidate.h), the narrowing they share
// (narrowing.h), one file per method's search and RDP's kept set
// (kept_set.h). It uses base/, simplify/ and tvln/, whose steps build each
// candidate as the module's call would; nothing in the dense layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/types.h"

namespace taverlin {

struct BoundSearchResult {
    // The stream and statistics of the module's call with the parameter
    // below, byte for byte.
    std::vector<std::uint8_t> stream;
    CompressionStats stats;
    std::uint64_t n_out = 0;  // Vw and RdpN
    double epsilon = 0.0;     // Rdp
    // False when no candidate met the bound: the result is then the finest
    // candidate (every point the method can keep, on its finest grid), whose
    // max_error is the least the search can offer.
    bool met = false;
};

// Validates the series as compress_series does (same messages) and searches.
// The error is not monotone in the parameter, so the search (galloping, then
// bisection, on whether a candidate meets the bound) can miss a smaller
// stream that an exhaustive scan would find; the bound itself always holds
// when `met` is true.
BoundSearchResult search_bound(const std::int64_t* timestamps, std::size_t timestamp_count, const double* values,
                               std::size_t value_count, SimplifyMethod method, double bound);

}  // namespace taverlin
