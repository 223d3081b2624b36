// Pricing the integer sections without writing them: the bits of a block
// under each code, the cheapest code for a block and the cheapest order for
// a section. The writer follows the choices made here.
#include <algorithm>
#include <utility>

#include "dense/bitpack.h"
#include "dense/bitpack_internal.h"

namespace taverlin {
namespace bitpack_detail {
namespace {

// A block that repeats the previous block's code costs one bit; a new code
// costs 1 + 2 + 7 + 7 bits, plus the minimum's bits below its leading one.
constexpr unsigned fresh_header_bits = 1 + 2 + 7 + 7;

std::uint64_t rice_bits(std::uint64_t v, unsigned k) {
    const std::uint64_t q = v >> k;
    return q < rice_limit ? q + 1 + k : rice_limit + escape_width_bits + bit_width(v) - 1;
}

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

}  // namespace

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

namespace {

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

}  // namespace

std::pair<unsigned, std::uint64_t> cheapest_order(const std::uint64_t* x, std::size_t count, std::uint64_t stop_above) {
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

}  // namespace bitpack_detail

std::size_t integers_size(const std::uint64_t* x, std::size_t count, std::size_t stop_above) {
    const std::uint64_t stop_bits = stop_above >= SIZE_MAX / 8 ? ~std::uint64_t{0} : std::uint64_t{stop_above} * 8;
    return 1 + static_cast<std::size_t>((bitpack_detail::cheapest_order(x, count, stop_bits).second + 7) / 8);
}

}  // namespace taverlin
