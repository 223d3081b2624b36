#include "dense/dense_stream.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>

#include "base/little_endian.h"
#include "dense/bitpack.h"
#include "dense/dense_grid.h"
#include "tvln/varint.h"

namespace taverlin {
namespace {

constexpr std::uint64_t int64_max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// An 8-byte field appended to a growing stream.
void append_le(std::vector<std::uint8_t>& out, std::uint64_t x) {
    std::uint8_t field[8];
    put_le(field, x, 8);
    out.insert(out.end(), field, field + 8);
}

// What the decoder's own checks throw.
class CorruptStream : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

[[noreturn]] void corrupt(const std::string& check) {
    throw CorruptStream("taverlin: corrupt dense stream (" + check + ")");
}

void invalid(const char* what) {
    throw std::invalid_argument(std::string("taverlin: dense ") + what);
}

// A difference of timestamps, exact as an unsigned count of nanoseconds:
// spans beyond 2^63 - 1 are legal.
std::uint64_t gap(std::int64_t later, std::int64_t earlier) {
    return static_cast<std::uint64_t>(later) - static_cast<std::uint64_t>(earlier);
}

void check_encodable(const DenseSeries& series) {
    const std::size_t n = series.timestamps.size();
    if (n == 0) {
        invalid("stream needs at least one point");
    }
    if (series.codes.size() != n) {
        invalid("stream needs one code per timestamp");
    }
    if (series.method > dense_method_grid) {
        invalid("method must be 0 to 3");
    }
    if (series.n_input < n || (series.method == dense_method_grid && series.n_input != n)) {
        invalid("n_input must be at least the kept count, and equal to it for the grid method");
    }
    if (!std::isfinite(series.value_min) || !std::isfinite(series.step)) {
        invalid("value_min and step must be finite");
    }
    for (std::size_t i = 1; i < n; ++i) {
        if (series.timestamps[i] <= series.timestamps[i - 1]) {
            invalid("timestamps must be strictly increasing");
        }
    }
    for (const std::uint64_t code : series.codes) {
        if (code >= dense_code_limit) {
            invalid("codes must be below 2^53");
        }
    }
}

// Reads one header varint; its own message, not the tvln decoder's.
std::uint64_t header_varint(const std::uint8_t* bytes, std::size_t size, std::size_t& position) {
    try {
        return read_varint(bytes, size, position);
    } catch (const std::runtime_error&) {
        corrupt("truncated header");
    }
}

void decode_section(const char* name, const std::uint8_t* bytes, std::size_t size, std::uint64_t* out,
                    std::size_t count) {
    try {
        decode_integers(bytes, size, out, count);
    } catch (const std::runtime_error& error) {
        corrupt(std::string(name) + " section: " + error.what());
    }
}

// A failed check of ours passes through; the integer decoder's own are
// named with their section.
void decode_section(const char* name, const std::uint8_t* bytes, std::size_t size, std::size_t count,
                    IntegerSink& sink) {
    try {
        decode_integers(bytes, size, count, sink);
    } catch (const CorruptStream&) {
        throw;
    } catch (const std::runtime_error& error) {
        corrupt(std::string(name) + " section: " + error.what());
    }
}

}  // namespace

namespace {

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

std::size_t varint_size(std::uint64_t x) {
    std::size_t bytes = 1;
    while (x >= 0x80) {
        x >>= 7;
        ++bytes;
    }
    return bytes;
}

}  // namespace

namespace {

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

}  // namespace

std::pair<std::uint64_t, std::size_t> dense_time_size(const std::int64_t* timestamps, std::size_t count,
                                                      std::size_t stop_above) {
    const std::uint64_t unit = time_unit(timestamps, count);
    const std::vector<std::uint64_t> quotients = time_quotients(timestamps, count, unit);
    return {unit, time_section(quotients, stop_above, nullptr)};
}

std::size_t dense_value_size(const std::uint64_t* codes, std::size_t count, std::size_t stop_above) {
    return integers_size(codes, count, stop_above);
}

std::size_t dense_size(std::size_t n_kept, std::uint64_t n_input, std::uint64_t unit, std::size_t time_bytes,
                       std::size_t value_bytes) {
    return dense_fixed_size + varint_size(n_kept) + varint_size(n_input) + varint_size(unit) + varint_size(time_bytes) +
           varint_size(value_bytes) + time_bytes + value_bytes;
}

std::vector<std::uint8_t> encode_dense(const DenseSeries& series) {
    check_encodable(series);
    const std::vector<std::int64_t>& ts = series.timestamps;
    const std::size_t n = ts.size();
    const std::uint64_t unit = time_unit(ts.data(), n);
    std::vector<std::uint64_t> quotients = time_quotients(ts.data(), n, unit);
    std::vector<std::uint8_t> time_bytes;
    time_section(quotients, SIZE_MAX, &time_bytes);
    quotients = {};
    std::vector<std::uint8_t> value_section;
    encode_integers(series.codes.data(), n, value_section);

    std::vector<std::uint8_t> stream;
    stream.reserve(dense_fixed_size + 5 * max_varint_bytes + time_bytes.size() + value_section.size());
    for (const char letter : dense_magic) {
        stream.push_back(static_cast<std::uint8_t>(letter));
    }
    stream.push_back(dense_version);
    stream.push_back(series.method);
    append_le(stream, double_bits(series.value_min));
    append_le(stream, double_bits(series.step));
    append_le(stream, static_cast<std::uint64_t>(ts[0]));
    write_varint(stream, n);
    write_varint(stream, series.n_input);
    write_varint(stream, unit);
    write_varint(stream, time_bytes.size());
    write_varint(stream, value_section.size());
    stream.insert(stream.end(), time_bytes.begin(), time_bytes.end());
    stream.insert(stream.end(), value_section.begin(), value_section.end());
    return stream;
}

DenseHeader read_dense_header(const std::uint8_t* bytes, std::size_t size) {
    if (size < dense_fixed_size) {
        corrupt("too short");
    }
    if (std::memcmp(bytes, dense_magic, sizeof dense_magic) != 0) {
        corrupt("bad magic");
    }
    if (bytes[4] != dense_version) {
        corrupt("unsupported version " + std::to_string(bytes[4]));
    }
    DenseHeader header;
    header.method = bytes[5];
    if (header.method > dense_method_grid) {
        corrupt("unknown method " + std::to_string(header.method));
    }
    header.value_min = bits_double(get_le(bytes + 6, 8));
    header.step = bits_double(get_le(bytes + 14, 8));
    header.first = static_cast<std::int64_t>(get_le(bytes + 22, 8));
    if (!std::isfinite(header.value_min) || !std::isfinite(header.step)) {
        corrupt("value_min or step not finite");
    }

    std::size_t position = dense_fixed_size;
    const std::uint64_t n_kept = header_varint(bytes, size, position);
    header.n_input = header_varint(bytes, size, position);
    header.unit = header_varint(bytes, size, position);
    const std::uint64_t time_bytes = header_varint(bytes, size, position);
    const std::uint64_t value_bytes = header_varint(bytes, size, position);
    if (n_kept == 0) {
        corrupt("no points");
    }
    if (header.n_input < n_kept) {
        corrupt("n_input below the kept count");
    }
    if (header.method == dense_method_grid && header.n_input != n_kept) {
        corrupt("grid method with points dropped");
    }
    if (header.unit == 0) {
        corrupt("time unit 0");
    }
    const std::size_t left = size - position;
    if (time_bytes > left) {
        corrupt("time section truncated");
    }
    if (value_bytes > left - time_bytes) {
        corrupt("value section truncated");
    }
    if (value_bytes < left - time_bytes) {
        corrupt("bytes after the value section");
    }
    if (n_kept - 1 > max_integers(time_bytes) || n_kept > max_integers(value_bytes)) {
        corrupt("more points than the sections can hold");
    }
    header.n_kept = static_cast<std::size_t>(n_kept);
    header.time_section = bytes + position;
    header.time_bytes = static_cast<std::size_t>(time_bytes);
    header.value_section = header.time_section + time_bytes;
    header.value_bytes = static_cast<std::size_t>(value_bytes);
    return header;
}

namespace {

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

}  // namespace

void decode_dense_points(const DenseHeader& header, std::int64_t* timestamps, std::uint64_t* codes, double* values) {
    // Quotients become timestamps block by block, each checked.
    class Times final : public IntegerSink {
    public:
        Times(std::int64_t* out, std::uint64_t unit)
            : out_(out), unit_(unit), largest_quotient_(std::numeric_limits<std::uint64_t>::max() / unit) {}

        void take(std::size_t start, const std::uint64_t* block, std::size_t n) override {
            const auto before = static_cast<std::uint64_t>(out_[start]);
            const std::uint64_t unit = unit_;
            std::int64_t* out = out_ + start + 1;
            // Written first, checked for the whole block after: no quotient
            // is 0 and even the largest, n times over, stays in the range
            // when (q - 1) ORed over the block stays below that bound. Else
            // the block is written again, checking each quotient.
            std::uint64_t spread = 0;
            std::uint64_t last = before;
            for (std::size_t i = 0; i < n; ++i) {
                spread |= block[i] - 1;
                last += block[i] * unit;
                out[i] = static_cast<std::int64_t>(last);
            }
            if (spread < (int64_max - before) / unit / n) {
                return;
            }
            last = before;
            for (std::size_t i = 0; i < n; ++i) {
                const std::uint64_t quotient = block[i];
                const std::size_t at = start + i + 1;
                if (quotient == 0) {
                    corrupt("timestamps not strictly increasing at index " + std::to_string(at));
                }
                if (quotient > largest_quotient_ || quotient * unit_ > int64_max - last) {
                    corrupt("timestamp beyond the int64 range at index " + std::to_string(at));
                }
                last += quotient * unit_;
                out_[at] = static_cast<std::int64_t>(last);
            }
        }

    private:
        std::int64_t* out_;
        std::uint64_t unit_;
        std::uint64_t largest_quotient_;
    };
    // Codes are checked, then kept, rebuilt on the grid, or both.
    class Values final : public IntegerSink {
    public:
        Values(std::uint64_t* codes, double* values, double step, double value_min)
            : codes_(codes), values_(values), step_(step), value_min_(value_min) {}

        void take(std::size_t start, const std::uint64_t* block, std::size_t n) override {
            // Rebuilt first, checked for the whole block after.
            std::uint64_t any = 0;
            if (values_ != nullptr) {
                double* out = values_ + start;
                const double step = step_;
                const double value_min = value_min_;
                for (std::size_t i = 0; i < n; ++i) {
                    any |= block[i];
                    out[i] = dense_value(block[i], step, value_min);
                }
            } else {
                for (std::size_t i = 0; i < n; ++i) {
                    any |= block[i];
                }
            }
            if (any >= dense_code_limit) {
                const std::uint64_t* bad =
                    std::find_if(block, block + n, [](std::uint64_t code) { return code >= dense_code_limit; });
                corrupt("code at or above 2^53 at index " +
                        std::to_string(start + static_cast<std::size_t>(bad - block)));
            }
            if (codes_ != nullptr) {
                std::copy(block, block + n, codes_ + start);
            }
        }

    private:
        std::uint64_t* codes_;
        double* values_;
        double step_;
        double value_min_;
    };

    const std::size_t n = header.n_kept;
    timestamps[0] = header.first;
    Times times(timestamps, header.unit);
    decode_times(header, times);
    Values rebuilt(codes, values, header.step, header.value_min);
    decode_section("value", header.value_section, header.value_bytes, n, rebuilt);
}

DenseSeries decode_dense(const std::uint8_t* bytes, std::size_t size) {
    const DenseHeader header = read_dense_header(bytes, size);
    DenseSeries series;
    series.method = header.method;
    series.n_input = header.n_input;
    series.value_min = header.value_min;
    series.step = header.step;
    series.timestamps.resize(header.n_kept);
    series.codes.resize(header.n_kept);
    decode_dense_points(header, series.timestamps.data(), series.codes.data(), nullptr);
    return series;
}

}  // namespace taverlin
