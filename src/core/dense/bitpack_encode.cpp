// Writing the integer sections: the bit writer, and the blocks in the order
// and codes that bitpack_price.cpp picks.
#include <algorithm>
#include <vector>

#include "dense/bitpack.h"
#include "dense/bitpack_internal.h"
#include "tvln/varint.h"

namespace taverlin {
namespace {

using bitpack_detail::bit_width;
using bitpack_detail::BlockCode;
using bitpack_detail::cheapest_order;
using bitpack_detail::Differencer;
using bitpack_detail::escape_width_bits;
using bitpack_detail::low_bits;
using bitpack_detail::pick;
using bitpack_detail::plain;
using bitpack_detail::rice;
using bitpack_detail::rice_limit;
using bitpack_detail::value_k_bits;

// Gathers bits in word_ and appends them to out_ eight bytes at a time, so the last partial word
// arrives only through finish(). Between calls filled_ stays below 64 and the bits of word_ from
// filled_ up are zero, which lets put() OR new bits in.
class BitWriter {
public:
    explicit BitWriter(std::vector<std::uint8_t>& out) : out_(out) {}

    // The low n bits of v, n <= 64.
    void put(std::uint64_t v, unsigned n) {
        if (n == 0) {
            return;
        }
        // Callers pass values with higher bits still set, as put_rice does with v; unmasked, those
        // would spill into the next field.
        v &= low_bits(n);
        word_ |= v << filled_;
        if (filled_ + n < 64) {
            filled_ += n;
            return;
        }
        const std::size_t at = out_.size();
        out_.resize(at + 8);
        varint_detail::store_word(out_.data() + at, word_);
        // With filled_ 60 and n 10, four bits complete the word and v >> 4 starts the next with
        // six. An empty word gets here only when n is 64: nothing is left over, and a shift by 64
        // would be undefined.
        word_ = filled_ == 0 ? 0 : v >> (64 - filled_);
        filled_ = filled_ + n - 64;
    }

    void finish() {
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

void put_rice(BitWriter& writer, std::uint64_t v, unsigned k) {
    const std::uint64_t q = v >> k;
    if (q < rice_limit) {
        // The ones and their closing zero go out together: q = 3 writes 0111 in four bits.
        writer.put(low_bits(static_cast<unsigned>(q)), static_cast<unsigned>(q) + 1);
        writer.put(v, k);
    } else {
        // For v = 20 and k = 0, width is 5: 16 ones, then 4 in six bits, then the low four bits of
        // 20.
        const unsigned width = bit_width(v);
        writer.put(low_bits(rice_limit), rice_limit);
        writer.put(width - 1, escape_width_bits);
        writer.put(v, width - 1);
    }
}

void write_block(BitWriter& writer, const std::uint64_t* r, std::size_t count, const BlockCode& code,
                 const BlockCode* previous) {
    if (previous != nullptr && *previous == code) {
        writer.put(1, 1);
    } else {
        writer.put(0, 1);
        writer.put(code.mode, 2);
        writer.put(code.parameter, 7);
        const unsigned min_width = bit_width(code.minimum);
        writer.put(min_width, 7);
        // The width implies the leading one, so minimums 0 and 1 need no further bits.
        if (min_width > 1) {
            writer.put(code.minimum, min_width - 1);
        }
    }
    switch (code.mode) {
        case plain:
            for (std::size_t i = 0; i < count; ++i) {
                // The parameter must cover the block's largest difference, because put() silently
                // drops higher bits.
                writer.put(r[i] - code.minimum, code.parameter);
            }
            return;
        case rice:
            for (std::size_t i = 0; i < count; ++i) {
                put_rice(writer, r[i] - code.minimum, code.parameter);
            }
            return;
        default: {
            const unsigned run_k = code.parameter >> value_k_bits;
            const unsigned value_k = code.parameter & low_bits(value_k_bits);
            std::uint64_t run = 0;
            for (std::size_t i = 0; i < count; ++i) {
                if (r[i] == code.minimum) {
                    ++run;
                    continue;
                }
                // Written even when run is 0, since the decoder reads a run before each value.
                // Residuals m, m, m+5, m become run 2, value 4, run 1.
                put_rice(writer, run, run_k);
                put_rice(writer, r[i] - code.minimum - 1, value_k);
                run = 0;
            }
            if (run != 0) {
                put_rice(writer, run, run_k);
            }
        }
    }
}

}  // namespace

void encode_integers(const std::uint64_t* x, std::size_t count, std::vector<std::uint8_t>& out) {
    std::uint64_t r[bitpack_block];
    const auto [best_order, best_bits] = cheapest_order(x, count);
    out.reserve(out.size() + 1 + static_cast<std::size_t>((best_bits + 7) / 8) + 8);
    out.push_back(static_cast<std::uint8_t>(best_order));
    BitWriter writer(out);
    // Lives across blocks, because the decoder also carries its running sums from one block into
    // the next.
    Differencer differencer(best_order);
    BlockCode previous;
    for (std::size_t start = 0; start < count; start += bitpack_block) {
        const std::size_t n = std::min(bitpack_block, count - start);
        for (std::size_t i = 0; i < n; ++i) {
            r[i] = differencer.next(x[start + i]);
        }
        const BlockCode code = pick(r, n, start == 0 ? nullptr : &previous).first;
        // The first block gets no predecessor, as the decoder rejects a repeat bit there.
        write_block(writer, r, n, code, start == 0 ? nullptr : &previous);
        previous = code;
    }
    writer.finish();
}

}  // namespace taverlin
