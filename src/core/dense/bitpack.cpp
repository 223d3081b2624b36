#include "dense/bitpack.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "tvln/varint.h"

namespace taverlin {
namespace {

using varint_detail::bit_width;

constexpr unsigned rice_limit = 16;       // quotients from here on escape
constexpr unsigned escape_width_bits = 6;  // bit_width(v) - 1, 0 to 63
// A block that repeats the previous block's code costs one bit; a new code
// costs 1 + 2 + 7 + 7 bits, plus the minimum's bits below its leading one.
constexpr unsigned fresh_header_bits = 1 + 2 + 7 + 7;
// Runs: the parameter's top 3 bits are the k of the zero runs (0 to 7: a
// run is at most 128), its low 4 bits the k of the values (0 to 15).
constexpr unsigned value_k_bits = 4;

enum Mode : unsigned { plain = 0, rice = 1, runs = 2 };

constexpr std::uint64_t low_bits(unsigned n) {
    return n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
}

constexpr std::uint64_t zigzag(std::uint64_t d) {
    return (d << 1) ^ (0 - (d >> 63));
}
constexpr std::uint64_t unzigzag(std::uint64_t z) {
    return (z >> 1) ^ (0 - (z & 1));
}

// Residuals of one order, one integer at a time, wrapping modulo 2^64.
class Differencer {
public:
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
        const std::uint64_t dd = d - previous_delta_;
        previous_delta_ = d;
        return zigzag(dd);
    }

private:
    unsigned order_;
    std::uint64_t previous_ = 0;
    std::uint64_t previous_delta_ = 0;
};

std::uint64_t rice_bits(std::uint64_t v, unsigned k) {
    const std::uint64_t q = v >> k;
    return q < rice_limit ? q + 1 + k : rice_limit + escape_width_bits + bit_width(v) - 1;
}

struct BlockCode {
    unsigned mode = plain;
    // plain: width; rice: k; runs: k of the runs, then k of the values in
    // the low value_k_bits
    unsigned parameter = 0;
    std::uint64_t minimum = 0;

    bool operator==(const BlockCode& other) const {
        return mode == other.mode && parameter == other.parameter && minimum == other.minimum;
    }
};

// The cheapest k near log2 of the mean (where Rice's best k lies) for the
// values that `each` visits, at most `largest`; returns (k, bits).
template <typename Visit>
std::pair<unsigned, std::uint64_t> best_rice(double sum, std::size_t count, unsigned largest, Visit each) {
    // A mean of 2^63 or more (a sum of huge residuals) takes the largest k.
    const double mean = sum / static_cast<double>(count == 0 ? 1 : count);
    const unsigned centre = mean >= 0x1p63 ? largest : std::min(bit_width(static_cast<std::uint64_t>(mean)), largest);
    std::pair<unsigned, std::uint64_t> best{0, ~std::uint64_t{0}};
    for (unsigned k = centre > 2 ? centre - 2 : 0; k <= std::min(centre + 1, largest); ++k) {
        std::uint64_t bits = 0;
        each([&](std::uint64_t v) { bits += rice_bits(v, k); });
        if (bits < best.second) {
            best = {k, bits};
        }
    }
    return best;
}

// The cheapest code for residuals r[0 .. count) and its bits without the
// header; ties go to the faster to read.
std::pair<BlockCode, std::uint64_t> choose(const std::uint64_t* r, std::size_t count) {
    BlockCode code;
    code.minimum = *std::min_element(r, r + count);
    std::uint64_t spread = 0;
    double sum = 0.0;
    std::size_t nonzero = 0;
    double nonzero_sum = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t v = r[i] - code.minimum;
        spread |= v;
        sum += static_cast<double>(v);
        nonzero += v != 0;
    }
    const unsigned width = bit_width(spread);
    code.parameter = width;
    std::uint64_t bits = count * width;
    // A k at or above the width never beats plain.
    if (width > 1) {
        const auto rice_code = best_rice(sum, count, std::min(width - 1, 63u), [&](auto&& add) {
            for (std::size_t i = 0; i < count; ++i) {
                add(r[i] - code.minimum);
            }
        });
        if (rice_code.second < bits) {
            code.mode = rice;
            code.parameter = rice_code.first;
            bits = rice_code.second;
        }
    }
    // Zero runs pay when at least half the block sits on its minimum. The
    // runs and the values between them are gathered once: the k of each is
    // then tried on a few numbers rather than on the whole block.
    if (width > 0 && 2 * nonzero <= count) {
        std::uint64_t runs_of[bitpack_block + 1];
        std::uint64_t values_of[bitpack_block];
        std::size_t n_runs = 0;
        std::size_t n_values = 0;
        std::uint64_t run = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (r[i] == code.minimum) {
                ++run;
            } else {
                runs_of[n_runs++] = run;
                values_of[n_values++] = r[i] - code.minimum - 1;
                run = 0;
            }
        }
        if (run != 0) {
            runs_of[n_runs++] = run;
        }
        nonzero_sum = sum - static_cast<double>(nonzero);
        const auto run_code = best_rice(static_cast<double>(count - nonzero), nonzero + 1, 7, [&](auto&& add) {
            for (std::size_t i = 0; i < n_runs; ++i) {
                add(runs_of[i]);
            }
        });
        const auto value_code = best_rice(nonzero_sum, nonzero, 15, [&](auto&& add) {
            for (std::size_t i = 0; i < n_values; ++i) {
                add(values_of[i]);
            }
        });
        if (run_code.second + value_code.second < bits) {
            code.mode = runs;
            code.parameter = (run_code.first << value_k_bits) | value_code.first;
            bits = run_code.second + value_code.second;
        }
    }
    return {code, bits};
}

std::uint64_t header_bits(const BlockCode& code, const BlockCode* previous) {
    if (previous != nullptr && *previous == code) {
        return 1;
    }
    return fresh_header_bits + (code.minimum > 1 ? bit_width(code.minimum) - 1 : 0);
}

constexpr std::uint64_t unusable = ~std::uint64_t{0};

// Bits of the residuals under `code`, header aside; unusable when a residual
// lies below the code's minimum or beyond its plain width.
std::uint64_t body_bits(const BlockCode& code, const std::uint64_t* r, std::size_t count) {
    std::uint64_t bits = 0;
    std::uint64_t run = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (r[i] < code.minimum) {
            return unusable;
        }
        const std::uint64_t v = r[i] - code.minimum;
        switch (code.mode) {
            case plain:
                if (code.parameter < 64 && (v >> code.parameter) != 0) {
                    return unusable;
                }
                bits += code.parameter;
                break;
            case rice: bits += rice_bits(v, code.parameter); break;
            default:
                if (v == 0) {
                    ++run;
                    break;
                }
                bits += rice_bits(run, code.parameter >> value_k_bits) +
                        rice_bits(v - 1, code.parameter & static_cast<unsigned>(low_bits(value_k_bits)));
                run = 0;
        }
    }
    return run == 0 ? bits : bits + rice_bits(run, code.parameter >> value_k_bits);
}

// The block's own cheapest code with its header, or the previous block's
// code for one repeat bit, whichever is smaller: codes chosen block by block
// drift with each block's statistics, and a header costs 17 bits or more.
std::pair<BlockCode, std::uint64_t> pick(const std::uint64_t* r, std::size_t count, const BlockCode* previous) {
    const auto own = choose(r, count);
    const std::uint64_t own_bits = header_bits(own.first, previous) + own.second;
    if (previous != nullptr) {
        const std::uint64_t repeated = body_bits(*previous, r, count);
        if (repeated != unusable && 1 + repeated <= own_bits) {
            return {*previous, 1 + repeated};
        }
    }
    return {own.first, own_bits};
}

class BitWriter {
public:
    explicit BitWriter(std::vector<std::uint8_t>& out) : out_(out) {}

    // The low n bits of v, n <= 64.
    void put(std::uint64_t v, unsigned n) {
        if (n == 0) {
            return;
        }
        v &= low_bits(n);
        word_ |= v << filled_;
        if (filled_ + n < 64) {
            filled_ += n;
            return;
        }
        const std::size_t at = out_.size();
        out_.resize(at + 8);
        varint_detail::store_word(out_.data() + at, word_);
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
        writer.put(low_bits(static_cast<unsigned>(q)), static_cast<unsigned>(q) + 1);
        writer.put(v, k);
    } else {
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
        if (min_width > 1) {
            writer.put(code.minimum, min_width - 1);
        }
    }
    switch (code.mode) {
        case plain:
            for (std::size_t i = 0; i < count; ++i) {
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

// Bits of the section body in one order.
std::uint64_t order_bits(const std::uint64_t* x, std::size_t count, unsigned order, std::uint64_t stop_above) {
    std::uint64_t r[bitpack_block];
    Differencer differencer(order);
    std::uint64_t bits = 0;
    BlockCode previous;
    for (std::size_t start = 0; start < count && bits <= stop_above; start += bitpack_block) {
        const std::size_t n = std::min(bitpack_block, count - start);
        for (std::size_t i = 0; i < n; ++i) {
            r[i] = differencer.next(x[start + i]);
        }
        const auto chosen = pick(r, n, start == 0 ? nullptr : &previous);
        bits += chosen.second;
        previous = chosen.first;
    }
    return bits;
}

// Long sections choose their order on every eighth block: pricing all three
// orders in full tripled the cost of every candidate the search weighs, and
// the orders' costs rarely change their ranking along a series.
constexpr std::size_t sample_every = 8;
constexpr std::size_t sampled_from = 2 * sample_every * bitpack_block;

unsigned sampled_order(const std::uint64_t* x, std::size_t count) {
    std::uint64_t r[bitpack_block];
    unsigned best_order = 0;
    std::uint64_t best_bits = ~std::uint64_t{0};
    for (unsigned order = 0; order <= 2; ++order) {
        std::uint64_t bits = 0;
        for (std::size_t start = 0; start < count; start += sample_every * bitpack_block) {
            Differencer differencer(order);
            // The residuals at the block's start need the two integers
            // before it.
            for (std::size_t i = start < 2 ? 0 : start - 2; i < start; ++i) {
                differencer.next(x[i]);
            }
            const std::size_t n = std::min(bitpack_block, count - start);
            for (std::size_t i = 0; i < n; ++i) {
                r[i] = differencer.next(x[start + i]);
            }
            bits += pick(r, n, nullptr).second;
        }
        if (bits < best_bits) {
            best_bits = bits;
            best_order = order;
        }
    }
    return best_order;
}

// The order the section is written in, and its bits; pricing may stop once
// they pass stop_above.
std::pair<unsigned, std::uint64_t> cheapest_order(const std::uint64_t* x, std::size_t count,
                                                  std::uint64_t stop_above = ~std::uint64_t{0}) {
    if (count >= sampled_from) {
        const unsigned order = sampled_order(x, count);
        return {order, order_bits(x, count, order, stop_above)};
    }
    unsigned best_order = 0;
    std::uint64_t best_bits = ~std::uint64_t{0};
    for (unsigned order = 0; order <= 2; ++order) {
        const std::uint64_t bits = order_bits(x, count, order, std::min(best_bits, stop_above));
        if (bits < best_bits) {
            best_bits = bits;
            best_order = order;
        }
    }
    return {best_order, best_bits};
}

}  // namespace

std::size_t integers_size(const std::uint64_t* x, std::size_t count, std::size_t stop_above) {
    const std::uint64_t stop_bits = stop_above >= SIZE_MAX / 8 ? ~std::uint64_t{0} : std::uint64_t{stop_above} * 8;
    return 1 + static_cast<std::size_t>((cheapest_order(x, count, stop_bits).second + 7) / 8);
}

void encode_integers(const std::uint64_t* x, std::size_t count, std::vector<std::uint8_t>& out) {
    std::uint64_t r[bitpack_block];
    const auto [best_order, best_bits] = cheapest_order(x, count);
    out.reserve(out.size() + 1 + static_cast<std::size_t>((best_bits + 7) / 8) + 8);
    out.push_back(static_cast<std::uint8_t>(best_order));
    BitWriter writer(out);
    Differencer differencer(best_order);
    BlockCode previous;
    for (std::size_t start = 0; start < count; start += bitpack_block) {
        const std::size_t n = std::min(bitpack_block, count - start);
        for (std::size_t i = 0; i < n; ++i) {
            r[i] = differencer.next(x[start + i]);
        }
        const BlockCode code = pick(r, n, start == 0 ? nullptr : &previous).first;
        write_block(writer, r, n, code, start == 0 ? nullptr : &previous);
        previous = code;
    }
    writer.finish();
}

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
