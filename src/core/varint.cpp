#include "varint.h"

#include <stdexcept>

namespace taverlin {
namespace {

constexpr char corrupt[] = "taverlin: corrupt stream";

}  // namespace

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

}  // namespace taverlin
