// Reading the integer sections: the bit reader, which checks every read
// against the section's end, and the block decoder, which hands each block
// to its sink while it is hot.
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "dense/bitpack.h"
#include "dense/bitpack_internal.h"

namespace taverlin {
namespace {

using bitpack_detail::BlockCode;
using bitpack_detail::escape_width_bits;
using bitpack_detail::low_bits;
using bitpack_detail::plain;
using bitpack_detail::rice;
using bitpack_detail::rice_limit;
using bitpack_detail::runs;
using bitpack_detail::unzigzag;
using bitpack_detail::value_k_bits;

// Bits of a section body, least significant first, through a 64-bit
// buffer refilled a word at a time. Every read is checked against the end;
// nothing at or past it is touched. Above its `count_` valid bits the buffer
// holds either the stream's next bits (a whole-word refill loads more than
// it counts, and the next refill ORs the same bits in again) or, past the
// end, zeros.
class BitReader {
public:
    BitReader(const std::uint8_t* bytes, std::size_t size) : next_(bytes), end_(bytes + size) {}

    // n <= 56.
    std::uint64_t get(unsigned n) {
        if (count_ < n) {
            refill();
            if (count_ < n) {
                throw std::runtime_error("truncated");
            }
        }
        const std::uint64_t v = buffer_ & low_bits(n);
        buffer_ >>= n;
        count_ -= n;
        return v;
    }

    // n <= 64.
    std::uint64_t get_wide(unsigned n) {
        if (n <= 56) {
            return get(n);
        }
        const std::uint64_t low = get(32);
        return low | (get(n - 32) << 32);
    }

    // Ones before the next zero, at most `limit` (< 56); consumes the ones
    // and, below the limit, the zero.
    unsigned unary(unsigned limit) {
        if (count_ <= limit) {
            refill();
        }
        const std::uint64_t inverted = ~buffer_;
        const unsigned ones = inverted == 0 ? 64 : static_cast<unsigned>(__builtin_ctzll(inverted));
        const unsigned run = std::min(ones, limit);
        const unsigned used = run < limit ? run + 1 : run;
        if (used > count_) {
            throw std::runtime_error("truncated");
        }
        buffer_ >>= used;
        count_ -= used;
        return run;
    }

    std::size_t left() const { return count_ + 8 * static_cast<std::size_t>(end_ - next_); }

private:
    // Called with count_ <= 56: brings it to 56 or more, or takes every
    // byte left.
    void refill() {
        if (end_ - next_ >= 8) {
            std::uint64_t word;
            std::memcpy(&word, next_, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
            word = __builtin_bswap64(word);
#endif
            buffer_ |= word << count_;
            const unsigned bytes = (63 - count_) >> 3;
            next_ += bytes;
            count_ += 8 * bytes;
            return;
        }
        while (count_ <= 56 && next_ < end_) {
            buffer_ |= static_cast<std::uint64_t>(*next_++) << count_;
            count_ += 8;
        }
    }

    const std::uint8_t* next_;
    const std::uint8_t* end_;
    std::uint64_t buffer_ = 0;
    unsigned count_ = 0;
};

}  // namespace

std::uint64_t max_integers(std::size_t size) {
    // A block takes at least its one repeat bit.
    const std::uint64_t bits = size == 0 ? 0 : std::uint64_t{size - 1} * 8;
    return bits > ~std::uint64_t{0} / bitpack_block ? ~std::uint64_t{0} : bits * bitpack_block;
}

void decode_integers(const std::uint8_t* bytes, std::size_t size, std::size_t count, IntegerSink& sink) {
    if (size == 0) {
        throw std::runtime_error("missing order byte");
    }
    const unsigned order = bytes[0];
    if (order > 2) {
        throw std::runtime_error("unknown order " + std::to_string(order));
    }
    BitReader reader(bytes + 1, size - 1);
    const auto get_rice = [&reader](unsigned k) {
        const unsigned q = reader.unary(rice_limit);
        if (q < rice_limit) {
            return (std::uint64_t{q} << k) | reader.get_wide(k);
        }
        const unsigned width = static_cast<unsigned>(reader.get(escape_width_bits)) + 1;
        return (std::uint64_t{1} << (width - 1)) | reader.get_wide(width - 1);
    };
    std::uint64_t r[bitpack_block];
    std::uint64_t x[bitpack_block];
    std::uint64_t previous = 0;
    std::uint64_t previous_delta = 0;
    BlockCode code;
    for (std::size_t start = 0; start < count; start += bitpack_block) {
        const std::size_t n = std::min(bitpack_block, count - start);
        if (reader.get(1) != 0) {
            if (start == 0) {
                throw std::runtime_error("first block repeats a code");
            }
        } else {
            code.mode = static_cast<unsigned>(reader.get(2));
            if (code.mode > runs) {
                throw std::runtime_error("unknown block mode");
            }
            code.parameter = static_cast<unsigned>(reader.get(7));
            if (code.mode == plain && code.parameter > 64) {
                throw std::runtime_error("block width above 64");
            }
            if (code.mode == rice && code.parameter > 63) {
                throw std::runtime_error("Rice parameter above 63");
            }
            const auto min_width = static_cast<unsigned>(reader.get(7));
            if (min_width > 64) {
                throw std::runtime_error("block minimum wider than 64 bits");
            }
            code.minimum = min_width == 0 ? 0 : (std::uint64_t{1} << (min_width - 1)) | reader.get_wide(min_width - 1);
        }
        const std::uint64_t minimum = code.minimum;
        switch (code.mode) {
            case plain:
                if (code.parameter == 0) {
                    std::fill(r, r + n, minimum);
                } else if (code.parameter <= 56) {
                    for (std::size_t i = 0; i < n; ++i) {
                        r[i] = reader.get(code.parameter) + minimum;
                    }
                } else {
                    for (std::size_t i = 0; i < n; ++i) {
                        r[i] = reader.get_wide(code.parameter) + minimum;
                    }
                }
                break;
            case rice:
                for (std::size_t i = 0; i < n; ++i) {
                    r[i] = get_rice(code.parameter) + minimum;
                }
                break;
            default: {
                const unsigned run_k = code.parameter >> value_k_bits;
                const unsigned value_k = code.parameter & static_cast<unsigned>(low_bits(value_k_bits));
                std::size_t i = 0;
                while (i < n) {
                    const std::uint64_t run = get_rice(run_k);
                    if (run > n - i) {
                        throw std::runtime_error("zero run past the end of its block");
                    }
                    std::fill(r + i, r + i + run, minimum);
                    i += static_cast<std::size_t>(run);
                    if (i < n) {
                        r[i++] = get_rice(value_k) + 1 + minimum;
                    }
                }
            }
        }
        // The differences undone in a loop of their own, one per order:
        // the decoding above branches on every code, this does not.
        switch (order) {
            case 0: sink.take(start, r, n); continue;
            case 1:
                for (std::size_t i = 0; i < n; ++i) {
                    previous += unzigzag(r[i]);
                    x[i] = previous;
                }
                break;
            default:
                for (std::size_t i = 0; i < n; ++i) {
                    previous_delta += unzigzag(r[i]);
                    previous += previous_delta;
                    x[i] = previous;
                }
        }
        sink.take(start, x, n);
    }
    const std::size_t left = reader.left();
    if (left >= 8) {
        throw std::runtime_error("bytes after the last block");
    }
    if (reader.get(static_cast<unsigned>(left)) != 0) {
        throw std::runtime_error("padding bits not zero");
    }
}

void decode_integers(const std::uint8_t* bytes, std::size_t size, std::uint64_t* out, std::size_t count) {
    struct Copy final : IntegerSink {
        explicit Copy(std::uint64_t* to) : to_(to) {}
        void take(std::size_t start, const std::uint64_t* block, std::size_t n) override {
            std::copy(block, block + n, to_ + start);
        }
        std::uint64_t* to_;
    } copy(out);
    decode_integers(bytes, size, count, copy);
}

}  // namespace taverlin
