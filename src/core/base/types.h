// The base layer: what every other layer of the core stands on, knowing
// nothing of simplification or of any stream. It holds the records shared by
// every part of the core (this file), what the compiler and the processor
// offer the hot loops (cpu.h), buffers of a value or two per point that ask
// for huge pages (large_buffer.h), the stream headers' little-endian fields
// (little_endian.h) and the maximum of a run of per-point values
// (range_maximum.h). It uses the standard library only. Above it, each layer
// uses only those below: simplify/ (the simplifiers), tvln/ (the module's
// stream and pipeline), then dense/ (the dense stream) and search/ (the bound
// search) side by side. The core never touches the interpreter: these are
// plain values, owned or borrowed as each says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace taverlin {

// A borrowed, read-only series of `size` points. The caller keeps both arrays
// alive for as long as the view is used.
struct SeriesView {
    const std::int64_t* timestamps = nullptr;  // nanoseconds
    const double* values = nullptr;
    std::size_t size = 0;
};

// One flag per point in sample order; non-zero means the point is retained.
// For size >= 1 the first flag is set, for size >= 2 the last one as well.
// Bytes rather than std::vector<bool> so flags can be written and counted
// without bit twiddling.
using KeepMask = std::vector<std::uint8_t>;

// The code is written into the stream header, so the values are fixed.
enum class SimplifyMethod : std::uint8_t { Rdp = 0, Vw = 1, RdpN = 2 };

struct QuantisedValues {
    std::vector<std::uint32_t> codes;  // one per retained value, < 2^quant_bits
    std::int32_t quant_bits = 1;       // 1 to 32
    double value_min = 0.0;
    double value_range = 0.0;          // 0.0 when every retained value is equal
    double quant_scale = 0.0;          // (2^quant_bits - 1) / value_range; unused when flat
    std::vector<double> dequantised;   // what the decoder rebuilds, bit for bit
};

struct CompressionStats {
    std::uint64_t n_input = 0;
    std::uint64_t n_kept = 0;
    std::uint64_t bytes_raw = 0;
    std::uint64_t bytes_compressed = 0;
    double ratio = 0.0;
    double max_error = 0.0;
    std::int32_t quant_bits = 0;
};

struct DecodedSeries {
    std::vector<std::int64_t> timestamps;
    std::vector<double> values;
};

}  // namespace taverlin
