// What the fuzz targets share: a failed-invariant report that libFuzzer
// records as a crash with the input that caused it, and a byte reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace fuzz {

// Aborts with the failed condition; abort() is what makes libFuzzer save the
// input as a crash artifact.
#define FUZZ_CHECK(condition)                                                                  \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (0)

// Reads the fuzz input from the front. Past the end every read gives 0, so
// any input, however short, describes a complete case. fuzz/make_seeds.py
// writes inputs in the same order.
class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), left_(size) {}

    bool empty() const { return left_ == 0; }

    std::uint8_t byte() {
        if (left_ == 0) {
            return 0;
        }
        --left_;
        return *data_++;
    }

    // Little-endian, like every fixed field of the stream.
    std::uint64_t u64() {
        std::uint64_t x = 0;
        for (int i = 0; i < 8; ++i) {
            x |= static_cast<std::uint64_t>(byte()) << (8 * i);
        }
        return x;
    }

private:
    const std::uint8_t* data_;
    std::size_t left_;
};

}  // namespace fuzz
