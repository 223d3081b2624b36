// What the dense stream's layout (dense_stream.cpp) and its time section
// (dense_time.cpp) share: the decoder's own error, integer sections decoded
// under their name, and the bytes of a varint.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "dense/bitpack.h"

namespace taverlin {
namespace dense_detail {

// What the decoder's own checks throw.
class CorruptStream : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

[[noreturn]] inline void corrupt(const std::string& check) {
    throw CorruptStream("taverlin: corrupt dense stream (" + check + ")");
}

// A failed check of ours passes through; the integer decoder's own are
// named with their section.
inline void decode_section(const char* name, const std::uint8_t* bytes, std::size_t size, std::size_t count,
                           IntegerSink& sink) {
    try {
        decode_integers(bytes, size, count, sink);
    } catch (const CorruptStream&) {
        throw;
    } catch (const std::runtime_error& error) {
        corrupt(std::string(name) + " section: " + error.what());
    }
}

// The bytes of x as a LEB128 varint.
inline std::size_t varint_size(std::uint64_t x) {
    std::size_t bytes = 1;
    while (x >= 0x80) {
        x >>= 7;
        ++bytes;
    }
    return bytes;
}

}  // namespace dense_detail
}  // namespace taverlin
