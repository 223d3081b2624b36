// The scalar varint writer and reader, and read_varints' choice of level;
// the vector levels are in varint_sse2.cpp and varint_avx.cpp.
#include "tvln/varint.h"

#include <stdexcept>

#include "tvln/varint_window.h"

namespace taverlin {
namespace {

constexpr char corrupt[] = "taverlin: corrupt stream";

}  // namespace

#if TAVERLIN_X86_VECTOR
namespace varint_detail {

// Out of line, so that the flattened decoders of the vector levels keep the
// throw out of their loops.
[[noreturn]] __attribute__((noinline)) void fail_corrupt() {
    throw std::runtime_error(corrupt);
}

}  // namespace varint_detail
#endif

void write_varint(std::vector<std::uint8_t>& bytes, std::uint64_t x) {
    std::uint8_t buffer[max_varint_bytes];
    bytes.insert(bytes.end(), buffer, varint_detail::put_varint(buffer, x));
}

std::uint64_t read_varint(const std::uint8_t* bytes, std::size_t size, std::size_t& position) {
    std::uint64_t result = 0;
    for (unsigned shift = 0; shift < 63; shift += 7) {
        if (position >= size) {
            throw std::runtime_error(corrupt);
        }
        const std::uint8_t b = bytes[position++];
        result |= static_cast<std::uint64_t>(b & 0x7F) << shift;
        if ((b & 0x80) == 0) {
            return result;
        }
    }
    // The 10th byte has room for bit 63 only; bits 1 to 6 are ignored and a
    // continuation bit would make the varint longer than any 64-bit value.
    if (position >= size) {
        throw std::runtime_error(corrupt);
    }
    const std::uint8_t b = bytes[position++];
    if ((b & 0x80) != 0) {
        throw std::runtime_error(corrupt);
    }
    return result | (static_cast<std::uint64_t>(b & 0x01) << 63);
}

void read_varints(const std::uint8_t* bytes, std::size_t size, std::size_t& position, std::uint64_t* out,
                  std::size_t count, VectorLevel level) {
    if (level == VectorLevel::Avx512 && !has_avx512_extensions()) {
        level = VectorLevel::Avx2;
    }
    switch (level) {
#if TAVERLIN_X86_VECTOR
        case VectorLevel::Avx512: varint_detail::read_varints_avx512(bytes, size, position, out, count); return;
        case VectorLevel::Avx2: varint_detail::read_varints_avx2(bytes, size, position, out, count); return;
        case VectorLevel::Sse2: varint_detail::read_varints_sse2(bytes, size, position, out, count); return;
#endif
        default: varint_detail::read_varints_scalar(bytes, size, position, out, count); return;
    }
}

}  // namespace taverlin
