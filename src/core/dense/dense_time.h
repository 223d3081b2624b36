// The dense stream's time section, for the stream's writer and reader
// (dense_stream.cpp): the unit common to the gaps, the gaps' quotients by
// it, and the section that codes them, as they are or against a clock
// (dense_time.cpp has the layout).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "dense/bitpack.h"
#include "dense/dense_stream.h"

namespace taverlin {
namespace dense_detail {

// The greatest common divisor of the gaps between the n strictly increasing
// timestamps at ts; 1 when there are no gaps.
std::uint64_t time_unit(const std::int64_t* ts, std::size_t n);

// The n - 1 gaps of ts divided by `unit`, which divides every one of them.
std::vector<std::uint64_t> time_quotients(const std::int64_t* ts, std::size_t n, std::uint64_t unit);

// The bytes of the time section of `quotients`, written to `out` when it is
// not null. A section dearer than `stop_above` bytes may be priced only that
// far, as in integers_size.
std::size_t time_section(const std::vector<std::uint64_t>& quotients, std::size_t stop_above,
                         std::vector<std::uint8_t>* out);

// Decodes the header's time section: its n_kept - 1 quotients, block by
// block into `times`. Throws CorruptStream for a failed check; what `times`
// throws passes through.
void decode_times(const DenseHeader& header, IntegerSink& times);

}  // namespace dense_detail
}  // namespace taverlin
