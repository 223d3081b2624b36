// The dense stream's time section: the unit factored out of the gaps, the
// clock that a series which jitters or skips readings is coded against, the
// section's price, and reading it back into gaps.
#include "dense/dense_time.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>

#include "dense/dense_internal.h"
#include "tvln/varint.h"

namespace taverlin {
namespace dense_detail {
namespace {

// A difference of timestamps, exact as an unsigned count of nanoseconds:
// spans beyond 2^63 - 1 are legal.
std::uint64_t gap(std::int64_t later, std::int64_t earlier) {
    return static_cast<std::uint64_t>(later) - static_cast<std::uint64_t>(earlier);
}

}  // namespace

// A common step is factored out of the gaps first: a clock that ticks in
// whole milliseconds or seconds then leaves small quotients.
std::uint64_t time_unit(const std::int64_t* ts, std::size_t n) {
    std::uint64_t unit = 0;
    for (std::size_t i = 1; i < n && unit != 1; ++i) {
        unit = std::gcd(unit, gap(ts[i], ts[i - 1]));
    }
    return unit == 0 ? 1 : unit;
}

std::vector<std::uint64_t> time_quotients(const std::int64_t* ts, std::size_t n, std::uint64_t unit) {
    std::vector<std::uint64_t> quotients(n == 0 ? 0 : n - 1);
    // The unit divides every gap: a quotient guessed in double arithmetic
    // is confirmed with one multiplication, where a 64-bit division costs
    // ten times as much (the search prices many candidates).
    const double per_unit = 1.0 / static_cast<double>(unit);
    for (std::size_t i = 1; i < n; ++i) {
        const std::uint64_t g = gap(ts[i], ts[i - 1]);
        const double guess = static_cast<double>(g) * per_unit;
        const auto q = guess < 0x1p52 ? static_cast<std::uint64_t>(guess + 0.5) : 0;
        quotients[i - 1] = q * unit == g ? q : g / unit;
    }
    return quotients;
}

namespace {

// The time section starts with a byte that says how the gaps are coded:
// as they are (their quotients by the unit, one integer section), or
// against a clock of period P for clocks that jitter or skip readings. With
// o_i the offset of timestamp i from the first, in units, and k_i the
// nearest tick (o_i / P rounded half up), the section holds P and the byte
// length of the tick section (two varints), then k_i - k_{i-1} and
// zigzag(o_i - k_i P) for i = 1 .. n - 1 as two integer sections. A clock of
// 10 s with readings ±200 ms off costs the jitter's entropy per point, where
// its gaps spread twice as wide; a reading skipped costs one tick more.
constexpr std::uint8_t time_as_gaps = 0;
constexpr std::uint8_t time_on_clock = 1;

std::uint64_t zigzag(std::uint64_t d) {
    return (d << 1) ^ (0 - (d >> 63));
}
std::uint64_t unzigzag(std::uint64_t z) {
    return (z >> 1) ^ (0 - (z & 1));
}

// The clock's period: a short gap (an eighth of the gaps are shorter, so
// readings skipped now and then do not double it), refined twice to the
// span over the ticks the gaps span one by one. A period that is off by a
// little drifts the phases along a long series; counting ticks gap by gap
// stays right however long it is. The first 2^16 gaps tell the period to a
// 2^16th of the jitter, and looking at no more keeps the search's pricing of
// long candidates cheap. 0 when there are too few gaps to tell.
std::uint64_t clock_period(const std::vector<std::uint64_t>& quotients) {
    if (quotients.size() < 2) {
        return 0;
    }
    const auto first = quotients.begin();
    const auto last = first + static_cast<std::ptrdiff_t>(std::min<std::size_t>(quotients.size(), 1u << 16));
    std::vector<std::uint64_t> sorted(first, last);
    const auto short_gap = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 8);
    std::nth_element(sorted.begin(), short_gap, sorted.end());
    const auto rounded_quotient = [](std::uint64_t a, std::uint64_t b) {
        const std::uint64_t remainder = a % b;
        return a / b + (remainder >= b - remainder ? 1 : 0);
    };
    std::uint64_t period = *short_gap;
    // The span in units fits: timestamps increase within int64.
    std::uint64_t span = 0;
    for (auto q = first; q != last; ++q) {
        span += *q;
    }
    for (int refinement = 0; refinement < 2; ++refinement) {
        std::uint64_t ticks = 0;
        for (auto q = first; q != last; ++q) {
            ticks += rounded_quotient(*q, period);
        }
        if (ticks == 0) {
            break;
        }
        period = rounded_quotient(span, ticks);
    }
    return period;
}

struct ClockCode {
    std::vector<std::uint64_t> ticks;
    std::vector<std::uint64_t> phases;
};

ClockCode on_clock(const std::vector<std::uint64_t>& quotients, std::uint64_t period) {
    ClockCode code;
    code.ticks.reserve(quotients.size());
    code.phases.reserve(quotients.size());
    std::uint64_t offset = 0;
    std::uint64_t previous_tick = 0;
    for (const std::uint64_t q : quotients) {
        offset += q;
        const std::uint64_t remainder = offset % period;
        const std::uint64_t tick = offset / period + (remainder >= period - remainder ? 1 : 0);
        code.ticks.push_back(tick - previous_tick);
        code.phases.push_back(zigzag(offset - tick * period));
        previous_tick = tick;
    }
    return code;
}

}  // namespace

// The time section of the quotients, written to `out` when it is given,
// and its size.
std::size_t time_section(const std::vector<std::uint64_t>& quotients, std::size_t stop_above,
                         std::vector<std::uint8_t>* out) {
    const std::size_t as_gaps = 1 + integers_size(quotients.data(), quotients.size(), stop_above);
    std::size_t best = as_gaps;
    // Gaps that cost a bit a point or less as they are (a regular clock)
    // leave a clock nothing to win, and pricing it is most of the cost of
    // pricing the section.
    const std::uint64_t period = as_gaps * 8 > quotients.size() ? clock_period(quotients) : 0;
    ClockCode clock;
    std::size_t tick_bytes = 0;
    if (period > 1) {
        clock = on_clock(quotients, period);
        tick_bytes = integers_size(clock.ticks.data(), clock.ticks.size(), std::min(stop_above, best));
        const std::size_t head = 1 + varint_size(period) + varint_size(tick_bytes) + tick_bytes;
        if (head < best) {
            const std::size_t on_clock_bytes =
                head + integers_size(clock.phases.data(), clock.phases.size(), std::min(stop_above, best - head));
            best = std::min(best, on_clock_bytes);
        }
    }
    if (out != nullptr) {
        if (best == as_gaps) {
            out->push_back(time_as_gaps);
            encode_integers(quotients.data(), quotients.size(), *out);
        } else {
            out->push_back(time_on_clock);
            write_varint(*out, period);
            write_varint(*out, tick_bytes);
            encode_integers(clock.ticks.data(), clock.ticks.size(), *out);
            encode_integers(clock.phases.data(), clock.phases.size(), *out);
        }
    }
    return best;
}

namespace {

void decode_section(const char* name, const std::uint8_t* bytes, std::size_t size, std::uint64_t* out,
                    std::size_t count) {
    try {
        decode_integers(bytes, size, out, count);
    } catch (const std::runtime_error& error) {
        corrupt(std::string(name) + " section: " + error.what());
    }
}

}  // namespace

void decode_times(const DenseHeader& header, IntegerSink& times) {
    const std::size_t count = header.n_kept - 1;
    const std::uint8_t* section = header.time_section;
    const std::size_t size = header.time_bytes;
    if (size == 0) {
        corrupt("time section: missing layout byte");
    }
    if (section[0] == time_as_gaps) {
        decode_section("time", section + 1, size - 1, count, times);
        return;
    }
    if (section[0] != time_on_clock) {
        corrupt("time section: unknown layout " + std::to_string(section[0]));
    }
    std::size_t position = 1;
    std::uint64_t period = 0;
    std::uint64_t tick_bytes = 0;
    try {
        period = read_varint(section, size, position);
        tick_bytes = read_varint(section, size, position);
    } catch (const std::runtime_error&) {
        corrupt("time section: truncated clock");
    }
    if (period == 0) {
        corrupt("time section: clock period 0");
    }
    if (tick_bytes > size - position) {
        corrupt("time section: tick section truncated");
    }
    const std::size_t phase_bytes = size - position - static_cast<std::size_t>(tick_bytes);
    if (count > max_integers(static_cast<std::size_t>(tick_bytes)) || count > max_integers(phase_bytes)) {
        corrupt("more points than the sections can hold");
    }
    std::vector<std::uint64_t> ticks(count);
    std::vector<std::uint64_t> phases(count);
    decode_section("time ticks", section + position, static_cast<std::size_t>(tick_bytes), ticks.data(), count);
    decode_section("time phases", section + position + tick_bytes, phase_bytes, phases.data(), count);
    // Offsets and gaps in wrapping arithmetic: a valid stream gives back its
    // exact gaps, and the timestamps' checks refuse whatever else comes out.
    std::uint64_t tick = 0;
    std::uint64_t previous = 0;
    std::uint64_t gaps[bitpack_block];
    for (std::size_t start = 0; start < count; start += bitpack_block) {
        const std::size_t n = std::min(bitpack_block, count - start);
        for (std::size_t i = 0; i < n; ++i) {
            tick += ticks[start + i];
            const std::uint64_t offset = tick * period + unzigzag(phases[start + i]);
            gaps[i] = offset - previous;
            previous = offset;
        }
        times.take(start, gaps, n);
    }
}

}  // namespace dense_detail

std::pair<std::uint64_t, std::size_t> dense_time_size(const std::int64_t* timestamps, std::size_t count,
                                                      std::size_t stop_above) {
    const std::uint64_t unit = dense_detail::time_unit(timestamps, count);
    const std::vector<std::uint64_t> quotients = dense_detail::time_quotients(timestamps, count, unit);
    return {unit, dense_detail::time_section(quotients, stop_above, nullptr)};
}

}  // namespace taverlin
