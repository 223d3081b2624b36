/*
 * Turns a series of kept points into the bytes of a dense stream and back. Writing checks the
 * series, builds the time and value sections first because the header records their lengths, then
 * appends fixed fields, varints and sections in order. Reading goes in two steps: the header is
 * parsed and its counts are held against the bytes present, then the sections are decoded block by
 * block through two sinks that check timestamps and codes as they fill the caller's arrays. A
 * caller can thus size its arrays from the checked header before any point is decoded.
 */
#include "dense/dense_stream.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "base/little_endian.h"
#include "dense/bitpack.h"
#include "dense/dense_grid.h"
#include "dense/dense_internal.h"
#include "dense/dense_time.h"
#include "tvln/varint.h"

namespace taverlin {
namespace {

using dense_detail::corrupt;
using dense_detail::decode_section;
using dense_detail::decode_times;
using dense_detail::time_quotients;
using dense_detail::time_section;
using dense_detail::time_unit;
using dense_detail::varint_size;

// Kept unsigned so that the room left above a timestamp can be worked out in wrapping 64-bit
// arithmetic.
constexpr std::uint64_t int64_max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// An 8-byte field appended to a growing stream.
void append_le(std::vector<std::uint8_t>& out, std::uint64_t x) {
    std::uint8_t field[8];
    put_le(field, x, 8);
    out.insert(out.end(), field, field + 8);
}

// For a series the caller got wrong; bytes that fail to decode go through corrupt instead, so the
// two exception types stay apart.
void invalid(const char* what) {
    throw std::invalid_argument(std::string("taverlin: dense ") + what);
}

// Runs before any byte is produced. Its limits match what the reading side refuses, so a change to
// one needs the same change in the other.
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
    // With 5 kept points an n_input of 7 passes for methods 0 to 2, but for the grid method it
    // must be exactly 5.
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
    // Relies on corrupt throwing: there is no value to return after the catch.
    try {
        return read_varint(bytes, size, position);
    } catch (const std::runtime_error&) {
        corrupt("truncated header");
    }
}

}  // namespace

std::size_t dense_value_size(const std::uint64_t* codes, std::size_t count, std::size_t stop_above) {
    return integers_size(codes, count, stop_above);
}

// Must follow the layout encode_dense writes, term by term. For 100 kept of 1000 points, unit 1,
// and sections of 20 and 200 bytes, the varints take 1 + 2 + 1 + 1 + 2 = 7 bytes, so the stream is
// 30 + 7 + 220 = 257.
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
    // No cut-off here: the layout byte is chosen by comparing prices, and a section priced only
    // part way could lead to a different choice.
    time_section(quotients, SIZE_MAX, &time_bytes);
    quotients = {};
    std::vector<std::uint8_t> value_section;
    encode_integers(series.codes.data(), n, value_section);

    std::vector<std::uint8_t> stream;
    // An upper bound, taking each of the five varints at its longest, so the appends below do not
    // reallocate.
    stream.reserve(dense_fixed_size + 5 * max_varint_bytes + time_bytes.size() + value_section.size());
    for (const char letter : dense_magic) {
        stream.push_back(static_cast<std::uint8_t>(letter));
    }
    stream.push_back(dense_version);
    stream.push_back(series.method);
    // Stored as bit patterns, so the reader rebuilds values from exactly the same doubles.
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

// The section pointers in the result point into `bytes`, which must outlive the header.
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

    // The varints have no tags, so these five reads must keep the order in which encode_dense
    // writes them.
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
    // Each length is compared with what remains rather than added to the other, since the sum of
    // two hostile-sized 64-bit lengths could wrap. With 100 bytes left and a time section of 30,
    // the value section must be exactly 70.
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
    // Bounds the counts before a caller allocates by them. There is one quotient fewer than
    // points, and n_kept is known to be nonzero here, so the subtraction cannot wrap.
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

// Expects a header that passed read_dense_header: the unit is used as a divisor and the first
// timestamp is written unconditionally.
void decode_dense_points(const DenseHeader& header, std::int64_t* timestamps, std::uint64_t* codes, double* values) {
    // Quotients become timestamps block by block, each checked.
    class Times final : public IntegerSink {
    public:
        // largest_quotient_ is the largest quotient whose product with the unit still fits in 64
        // bits.
        Times(std::int64_t* out, std::uint64_t unit)
            : out_(out), unit_(unit), largest_quotient_(std::numeric_limits<std::uint64_t>::max() / unit) {}

        // Quotient `start` leads from timestamp `start` to the one after it, so blocks must arrive
        // in order: each continues from the last timestamp the previous one wrote.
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
                // A quotient of 0 wraps to all ones here, which makes the test after the loop
                // fail.
                spread |= block[i] - 1;
                last += block[i] * unit;
                out[i] = static_cast<std::int64_t>(last);
            }
            // With room for 1000, unit 10 and n = 4 the bound is 25: a spread of 24 means
            // quotients of at most 25, and 4 * 25 * 10 just fits. The OR can overstate, as
            // quotients 17 and 9 give 16 | 8 = 24, so failing here proves nothing and the loop
            // below decides. The subtraction also holds for negative timestamps: from -5 it wraps
            // to 2^63 + 4, the true distance.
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
                // The first test must come first: it keeps the product in the second from wrapping
                // to a small number that would pass.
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
            // The limit is a power of two, so the OR reaches it exactly when some code does;
            // unlike the timestamps' test this gives no false alarms, and the search below finds a
            // culprit.
            if (any >= dense_code_limit) {
                const std::uint64_t* bad =
                    std::find_if(block, block + n, [](std::uint64_t code) { return code >= dense_code_limit; });
                corrupt("code at or above 2^53 at index " +
                        std::to_string(start + static_cast<std::size_t>(bad - block)));
            }
            // Copied after the check, so a block with a bad code leaves its part of the codes
            // untouched, though its values are already written.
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
    // Must precede decode_times: the first block reads this entry as its starting point.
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
    // Null for the values: the series keeps the codes with step and value_min, from which values
    // can be rebuilt.
    decode_dense_points(header, series.timestamps.data(), series.codes.data(), nullptr);
    return series;
}

}  // namespace taverlin
