// The integer sections of the dense stream: a sequence of 64-bit integers,
// optionally differenced once or twice, cut into blocks of 128 residuals,
// each block packed with whichever of three codes is smallest for it.
//
//   section  = order byte (0, 1 or 2), then the blocks as one bit stream,
//              least significant bit first, zero-padded to a whole byte
//   residual = order 0: x[i]; order 1: zigzag(x[i] - x[i-1]);
//              order 2: zigzag(d[i] - d[i-1]) with d[i] = x[i] - x[i-1];
//              wrapping arithmetic, x[-1] = d[-1] = 0
//   block    = 1 bit: 1 repeats the previous block's code (not allowed in
//              the first block); 0 is followed by the code: 2 bits mode,
//              7 bits parameter, the minimum m (7 bits of its width w, then
//              its w - 1 bits below the leading one). Then, for the block's
//              residuals r, the values v = r - m:
//              mode 0 plain (parameter: width, at most 64): each v in width
//              bits;
//              mode 1 rice (parameter: k, at most 63): each v as rice(v, k);
//              mode 2 runs (parameter: k_run << 4 | k_value): for each
//              non-zero v, rice(number of zeros before it, k_run) then
//              rice(v - 1, k_value); then the trailing zeros, if any, as
//              rice(count, k_run)
//   rice(v, k) = q = v >> k ones, a zero and the k low bits of v when
//              q < 16; otherwise 16 ones, 6 bits of bit_width(v) - 1 and
//              the bits of v below its leading one.
//
// Plain costs nothing for a constant block (a regular clock) and the width
// of the spread otherwise (jitter, a few distinct steps); Rice follows
// geometric data (exponential gaps, random-walk deltas) closely, and its
// escape keeps an outlier (an outage) from widening the whole block; runs
// go below one bit a point where most residuals are the minimum (codes on a
// coarse grid, where consecutive points mostly share a line).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace taverlin {

inline constexpr std::size_t bitpack_block = 128;

// Appends the section of `count` integers at `x` to `out`, in the order and
// with the block codes that make it smallest.
void encode_integers(const std::uint64_t* x, std::size_t count, std::vector<std::uint8_t>& out);

// The bytes encode_integers would append, without writing them: the search
// prices many candidates and writes one.
// A section dearer than `stop_above` bytes may be priced only that far: the
// result then exceeds stop_above but is not the full size.
std::size_t integers_size(const std::uint64_t* x, std::size_t count, std::size_t stop_above = SIZE_MAX);

// The most integers a section of `size` bytes can describe: every block,
// however small, takes at least one bit. Callers check a declared count
// against it before they allocate.
std::uint64_t max_integers(std::size_t size);

// Decodes exactly `count` integers into `out` from the section of `size`
// bytes at `bytes`, which must end where the section's bits end. Throws
// std::runtime_error whose message names the failed check (without prefix:
// callers say which stream and section). Reads nothing at or past `size`.
void decode_integers(const std::uint8_t* bytes, std::size_t size, std::uint64_t* out, std::size_t count);

// Where decode_integers hands each block of up to 128 decoded integers, in
// order, `start` being the index of the first: callers convert and check
// them while they are hot, instead of in a pass over an array of their own.
// take() may throw; decoding then stops.
class IntegerSink {
public:
    virtual void take(std::size_t start, const std::uint64_t* block, std::size_t n) = 0;

protected:
    ~IntegerSink() = default;
};

// The same, block by block into `sink`.
void decode_integers(const std::uint8_t* bytes, std::size_t size, std::size_t count, IntegerSink& sink);

}  // namespace taverlin
