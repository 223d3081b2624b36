/*
 * Packs a run of 64-bit integers into bytes and unpacks it without loss. The encoder turns the
 * integers into residuals of order 0, 1 or 2, prices every block under each order, then writes the
 * cheapest as one order byte followed by bit-packed blocks, each with its own header and a plain
 * or Rice payload. The decoder reads the same fields in the same sequence and undoes the
 * differences. The integer count is not stored, so the decoder must be given the count that was
 * encoded. Truncated input ends in std::runtime_error.
 */
#include "bitpack.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "varint.h"

namespace taverlin {
namespace {

using varint_detail::bit_width;

constexpr unsigned rice_limit = 16;       // quotients from here on escape
constexpr unsigned escape_width_bits = 6;  // bit_width(v) - 1, 0 to 63
// Rice flag, parameter, bit width of the minimum. The last two take 7 bits because a width can be
// 64, one more than 6 bits can hold.
constexpr unsigned block_header_bits = 1 + 7 + 7;

constexpr std::uint64_t low_bits(unsigned n) {
    // Shifting a 64-bit word by 64 is undefined, hence the separate case.
    return n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
}

constexpr std::uint64_t zigzag(std::uint64_t d) {
    // Interleaves the signs so that small steps either way become small codes: 0, -1, 1, -2 give
    // 0, 1, 2, 3. The subtraction yields a mask of all ones for a negative d, without a signed
    // shift.
    return (d << 1) ^ (0 - (d >> 63));
}
constexpr std::uint64_t unzigzag(std::uint64_t z) {
    return (z >> 1) ^ (0 - (z & 1));
}

// Residuals of one order, one integer at a time, wrapping modulo 2^64.
class Differencer {
public:
    // The state starts at zero and runs on across block borders, so one object serves one pass in
    // one direction, from the first integer.
    explicit Differencer(unsigned order) : order_(order) {}

    std::uint64_t next(std::uint64_t x) {
        if (order_ == 0) {
            return x;
        }
        const std::uint64_t d = x - previous_;
        previous_ = x;
        if (order_ == 1) {
            return zigzag(d);
        }
        // Order 2 on 100, 110, 120, 131: the deltas are 100, 10, 10, 11, their differences 100,
        // -90, 0, 1, and the residuals 200, 179, 0, 2.
        const std::uint64_t dd = d - previous_delta_;
        previous_delta_ = d;
        return zigzag(dd);
    }

    std::uint64_t undo(std::uint64_t residual) {
        if (order_ == 0) {
            return residual;
        }
        std::uint64_t d = unzigzag(residual);
        if (order_ == 2) {
            d += previous_delta_;
            previous_delta_ = d;
        }
        previous_ += d;
        return previous_;
    }

private:
    unsigned order_;
    std::uint64_t previous_ = 0;
    std::uint64_t previous_delta_ = 0;
};

std::uint64_t rice_bits(std::uint64_t v, unsigned k) {
    const std::uint64_t q = v >> k;
    // With k = 3, v = 37 has q = 4 and takes 4 + 1 + 3 = 8 bits. With k = 2, v = 1000 has q = 250
    // and escapes: 16 ones, 6 bits of width and the 9 bits below its leading one, 31 in all. Must
    // agree with what write_block emits.
    return q < rice_limit ? q + 1 + k : rice_limit + escape_width_bits + bit_width(v) - 1;
}

struct BlockCode {
    bool rice = false;
    unsigned parameter = 0;  // plain: width; rice: k
    std::uint64_t minimum = 0;
    std::uint64_t bits = 0;  // the whole block, header included
};

// The smaller code for residuals r[0 .. count); ties go to plain, the faster
// to read.
BlockCode choose(const std::uint64_t* r, std::size_t count) {
    // The count must be at least 1: the minimum is dereferenced and the mean divides by it.
    BlockCode code;
    code.minimum = *std::min_element(r, r + count);
    std::uint64_t spread = 0;
    // A double, as an integer sum could wrap. The smallest residual adds 0, which keeps the mean
    // below 2^64 and its conversion back in range.
    double sum = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t v = r[i] - code.minimum;
        spread |= v;
        sum += static_cast<double>(v);
    }
    // The OR of all values is as wide as the largest of them.
    const unsigned width = bit_width(spread);
    const std::uint64_t header = block_header_bits + (code.minimum > 1 ? bit_width(code.minimum) - 1 : 0);
    code.parameter = width;
    code.bits = header + count * width;
    // Rice's best k lies near log2 of the mean; a k at or above the width
    // never beats plain.
    const auto mean = static_cast<std::uint64_t>(sum / static_cast<double>(count));
    const unsigned centre = bit_width(mean);
    // A mean of 10 is 4 bits wide, so k runs from 2 to 5, as far as the plain width allows.
    const unsigned first = centre > 2 ? centre - 2 : 0;
    for (unsigned k = first; k <= centre + 1 && k < width && k < 64; ++k) {
        std::uint64_t bits = header;
        for (std::size_t i = 0; i < count; ++i) {
            bits += rice_bits(r[i] - code.minimum, k);
        }
        if (bits < code.bits) {
            code.rice = true;
            code.parameter = k;
            code.bits = bits;
        }
    }
    return code;
}

class BitWriter {
public:
    explicit BitWriter(std::vector<std::uint8_t>& out) : out_(out) {}

    // The low n bits of v, n <= 64.
    void put(std::uint64_t v, unsigned n) {
        if (n == 0) {
            return;
        }
        // Callers pass values with higher bits still set, such as a minimum with its leading one;
        // unmasked, these would spill into the next fields.
        v &= low_bits(n);
        word_ |= v << filled_;
        if (filled_ + n < 64) {
            filled_ += n;
            return;
        }
        const std::size_t at = out_.size();
        out_.resize(at + 8);
        varint_detail::store_word(out_.data() + at, word_);
        // What did not fit starts the next word: with 60 bits filled and n = 10, 4 bits complete
        // the old word and v >> 4 leaves 6. With nothing filled, n was 64 and nothing remains; the
        // shift would be by 64.
        word_ = filled_ == 0 ? 0 : v >> (64 - filled_);
        filled_ = filled_ + n - 64;
    }

    void finish() {
        // Only the bytes in use are written; the unused high bits of the last one are zero, which
        // the decoder checks.
        for (unsigned i = 0; i < filled_; i += 8) {
            out_.push_back(static_cast<std::uint8_t>(word_ >> i));
        }
        word_ = 0;
        filled_ = 0;
    }

private:
    std::vector<std::uint8_t>& out_;
    std::uint64_t word_ = 0;
    unsigned filled_ = 0;
};

void write_block(BitWriter& writer, const std::uint64_t* r, std::size_t count, const BlockCode& code) {
    writer.put(code.rice ? 1 : 0, 1);
    writer.put(code.parameter, 7);
    const unsigned min_width = bit_width(code.minimum);
    writer.put(min_width, 7);
    // The leading one is implied by the width, so only the bits below it are stored.
    if (min_width > 1) {
        writer.put(code.minimum, min_width - 1);
    }
    if (!code.rice) {
        for (std::size_t i = 0; i < count; ++i) {
            writer.put(r[i] - code.minimum, code.parameter);
        }
        return;
    }
    const unsigned k = code.parameter;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t v = r[i] - code.minimum;
        const std::uint64_t q = v >> k;
        if (q < rice_limit) {
            // Being least significant first, this is q ones and then the closing zero: q = 3
            // writes 1, 1, 1, 0.
            writer.put(low_bits(static_cast<unsigned>(q)), static_cast<unsigned>(q) + 1);
            writer.put(v, k);
        } else {
            const unsigned width = bit_width(v);
            // Sixteen ones without a closing zero mark the escape; the reader stops at the limit
            // and expects none.
            writer.put(low_bits(rice_limit), rice_limit);
            writer.put(width - 1, escape_width_bits);
            writer.put(v, width - 1);
        }
    }
}

// Bits of a section body, least significant first. Every read is checked
// against the end; bytes past it read as zero and are never touched.
class BitReader {
public:
    BitReader(const std::uint8_t* bytes, std::size_t size) : bytes_(bytes), size_(size), bits_(size * 8) {}

    std::uint64_t get(unsigned n) {
        // The position never passes the end, so the subtraction cannot wrap.
        if (n > bits_ - position_) {
            throw std::runtime_error("truncated");
        }
        if (n <= 56) {
            const std::uint64_t v = peek() & low_bits(n);
            position_ += n;
            return v;
        }
        // A peek guarantees only 57 bits, so wider fields are read in two parts. The low part
        // needs its own statement, as operands of one expression may be evaluated in either order.
        const std::uint64_t low = get(32);
        return low | (get(n - 32) << 32);
    }

    // Ones before the next zero, at most `limit` (< 57); consumes the ones
    // and, below the limit, the zero.
    unsigned unary(unsigned limit) {
        const std::uint64_t inverted = ~peek();
        // The builtin is undefined for zero, which is a word of ones only.
        const unsigned ones = inverted == 0 ? 64 : static_cast<unsigned>(__builtin_ctzll(inverted));
        const unsigned run = std::min(ones, limit);
        const unsigned used = run < limit ? run + 1 : run;
        // Zeros past the end can look like the closing zero: with three ones left, the run is 3
        // but needs 4 bits, and is rejected here.
        if (used > bits_ - position_) {
            throw std::runtime_error("truncated");
        }
        position_ += used;
        return run;
    }

    std::size_t left() const { return bits_ - position_; }

private:
    // At least 57 bits from the position on, zeros past the end.
    std::uint64_t peek() const {
        const std::size_t at = position_ / 8;
        std::uint64_t word = 0;
        if (size_ - at >= 8) {
            std::memcpy(&word, bytes_ + at, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
            word = __builtin_bswap64(word);
#endif
        } else {
            for (std::size_t i = at; i < size_; ++i) {
                word |= static_cast<std::uint64_t>(bytes_[i]) << (8 * (i - at));
            }
        }
        return word >> (position_ % 8);
    }

    const std::uint8_t* bytes_;
    std::size_t size_;
    std::size_t bits_;
    std::size_t position_ = 0;
};

}  // namespace

void encode_integers(const std::uint64_t* x, std::size_t count, std::vector<std::uint8_t>& out) {
    std::uint64_t r[bitpack_block];
    unsigned best_order = 0;
    std::uint64_t best_bits = ~std::uint64_t{0};
    for (unsigned order = 0; order <= 2; ++order) {
        Differencer differencer(order);
        std::uint64_t bits = 0;
        for (std::size_t start = 0; start < count; start += bitpack_block) {
            const std::size_t n = std::min(bitpack_block, count - start);
            for (std::size_t i = 0; i < n; ++i) {
                r[i] = differencer.next(x[start + i]);
            }
            bits += choose(r, n).bits;
        }
        // Strictly smaller, so a tie keeps the lower order; an empty input costs 0 bits and keeps
        // order 0.
        if (bits < best_bits) {
            best_bits = bits;
            best_order = order;
        }
    }
    out.reserve(out.size() + 1 + static_cast<std::size_t>((best_bits + 7) / 8) + 8);
    out.push_back(static_cast<std::uint8_t>(best_order));
    BitWriter writer(out);
    // Starts afresh, since the decoder's state starts at zero too.
    Differencer differencer(best_order);
    for (std::size_t start = 0; start < count; start += bitpack_block) {
        const std::size_t n = std::min(bitpack_block, count - start);
        for (std::size_t i = 0; i < n; ++i) {
            r[i] = differencer.next(x[start + i]);
        }
        // The choice is made again rather than kept from the pricing pass; the same residuals give
        // the same code.
        write_block(writer, r, n, choose(r, n));
    }
    writer.finish();
}

std::uint64_t max_integers(std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // (size - 1) * 8 / 15 without overflow, saturated at the end.
    const std::uint64_t body = size - 1;
    // Each block takes at least its 15-bit header, which bounds the blocks the body can hold.
    // Dividing first avoids the overflow: a body of 20 bytes gives 1 * 8 + 5 * 8 / 15 = 10 blocks,
    // as 160 / 15 does.
    const std::uint64_t blocks = body / block_header_bits * 8 + body % block_header_bits * 8 / block_header_bits;
    const std::uint64_t limit = ~std::uint64_t{0} / bitpack_block;
    return blocks > limit ? ~std::uint64_t{0} : blocks * bitpack_block;
}

void decode_integers(const std::uint8_t* bytes, std::size_t size, std::uint64_t* out, std::size_t count) {
    if (size == 0) {
        throw std::runtime_error("missing order byte");
    }
    if (bytes[0] > 2) {
        throw std::runtime_error("unknown order");
    }
    Differencer differencer(bytes[0]);
    BitReader reader(bytes + 1, size - 1);
    for (std::size_t start = 0; start < count; start += bitpack_block) {
        const std::size_t n = std::min(bitpack_block, count - start);
        const bool rice = reader.get(1) != 0;
        const auto parameter = static_cast<unsigned>(reader.get(7));
        // Checked before use, as a larger value would shift by 64 or more, or ask for a field
        // wider than a word.
        if (parameter > (rice ? 63u : 64u)) {
            throw std::runtime_error(rice ? "Rice parameter above 63" : "block width above 64");
        }
        const auto min_width = static_cast<unsigned>(reader.get(7));
        if (min_width > 64) {
            throw std::runtime_error("block minimum wider than 64 bits");
        }
        const std::uint64_t minimum =
            min_width == 0 ? 0 : (std::uint64_t{1} << (min_width - 1)) | reader.get(min_width - 1);
        if (!rice) {
            for (std::size_t i = 0; i < n; ++i) {
                out[start + i] = differencer.undo(reader.get(parameter) + minimum);
            }
            continue;
        }
        for (std::size_t i = 0; i < n; ++i) {
            const unsigned q = reader.unary(rice_limit);
            std::uint64_t v;
            if (q < rice_limit) {
                v = (std::uint64_t{q} << parameter) | reader.get(parameter);
            } else {
                // Six bits plus one give 1 to 64, so the shift below stays within the word.
                const unsigned width = static_cast<unsigned>(reader.get(escape_width_bits)) + 1;
                v = (std::uint64_t{1} << (width - 1)) | reader.get(width - 1);
            }
            out[start + i] = differencer.undo(v + minimum);
        }
    }
    // The encoder pads only to the next byte, so a whole byte left over means the data does not
    // match the count.
    const std::size_t left = reader.left();
    if (left >= 8) {
        throw std::runtime_error("bytes after the last block");
    }
    if (reader.get(static_cast<unsigned>(left)) != 0) {
        throw std::runtime_error("padding bits not zero");
    }
}

}  // namespace taverlin
