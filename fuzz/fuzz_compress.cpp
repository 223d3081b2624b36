// The compression path on a series, method, n_out and epsilon drawn from the
// fuzz input, extreme values included. Each call either fails validation with
// exactly the message a plain re-check of the rules expects, or returns a
// stream that
//   - decodes (by the core and by the reference reader) to exactly the
//     timestamps of the points the method's plain simplifier keeps, first
//     and last among them, and ends where the stream ends;
//   - keeps as many points as the method promises: Vw exactly
//     min(n, max(n_out, 2)), RdpN at most max(n_out, 2) unless it keeps all,
//     Rdp all of them for a negative epsilon and only the ends for NaN or +inf;
//   - rebuilds each kept value within half the quantisation tolerance,
//     wherever that tolerance is known here;
//   - has statistics that match the stream, with max_error equal, bit for bit,
//     to the largest |value - interpolation of the decoded series| over the
//     input timestamps, computed here without the core's interpolation;
//   - is identical to the stream of the same call without statistics.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "check.h"
#include "plain.h"
#include "reference_decoder.h"
#include "simplify/plane.h"
#include "tvln/pipeline.h"
#include "tvln/stream.h"

namespace {

using taverlin::SimplifyMethod;
constexpr double dmax = std::numeric_limits<double>::max();
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr std::int64_t tmin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t tmax = std::numeric_limits<std::int64_t>::max();

// Enough points for every simplifier path while keeping RDP-N's 51 quadratic
// worst-case runs fast.
constexpr std::size_t max_points = 1024;

const double special_values[] = {0.0,
                                 -0.0,
                                 1.0,
                                 -1.0,
                                 0.5,
                                 2.0,
                                 3.0,
                                 dmax,
                                 -dmax,
                                 dmax / 2,
                                 -dmax / 2,
                                 1.7e308,
                                 -1.7e308,
                                 1e300,
                                 -1e300,
                                 std::numeric_limits<double>::min(),
                                 std::numeric_limits<double>::denorm_min(),
                                 -std::numeric_limits<double>::denorm_min(),
                                 1e-310,
                                 9007199254740992.0,
                                 9007199254740993.0,
                                 1e16,
                                 nan,
                                 inf,
                                 -inf};
const double special_epsilons[] = {0.0,
                                   -0.0,
                                   1.0,
                                   0.5,
                                   -1.0,
                                   -0.5,
                                   1e-300,
                                   1e-310,
                                   1e-12,
                                   1e-6,
                                   1e300,
                                   dmax,
                                   -dmax,
                                   inf,
                                   -inf,
                                   nan,
                                   std::numeric_limits<double>::denorm_min()};
const std::int64_t special_timestamps[] = {tmin,
                                           tmin + 1,
                                           tmax,
                                           tmax - 1,
                                           0,
                                           -1,
                                           1,
                                           std::int64_t{1} << 62,
                                           -(std::int64_t{1} << 62),
                                           std::int64_t{1} << 53,
                                           (std::int64_t{1} << 53) + 1,
                                           -5000000000000000000,
                                           5000000000000000000,
                                           1700000000000000000};
const std::uint64_t special_n_out[] = {
    0, 1, 2, 3, 0xFFFFFFFFu, 0x100000000u, std::uint64_t{1} << 63, (std::uint64_t{1} << 63) - 1, UINT64_MAX};

template <typename T, std::size_t N>
T pick(const T (&table)[N], std::uint8_t index) {
    return table[index % N];
}

double from_bits(std::uint64_t bits) {
    double x;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

struct Case {
    SimplifyMethod method = SimplifyMethod::Rdp;
    std::uint64_t n_out = 0;
    double epsilon = 0.0;
    std::vector<std::int64_t> timestamps;
    std::vector<double> values;
};

// The layout is mirrored by fuzz/make_seeds.py.
Case read_case(fuzz::Reader& in) {
    Case c;
    const std::uint8_t head = in.byte();
    c.method = static_cast<SimplifyMethod>(head % 3);
    const unsigned mismatch = (head / 3) % 4;

    const std::uint8_t n_out_kind = in.byte();
    bool n_out_relative = false;
    std::int8_t n_out_offset = 0;
    switch (n_out_kind % 4) {
        case 0: c.n_out = in.byte(); break;
        case 1: c.n_out = pick(special_n_out, in.byte()); break;
        case 2: c.n_out = in.u64(); break;
        default:
            n_out_relative = true;
            n_out_offset = static_cast<std::int8_t>(in.byte());
            break;
    }

    const std::uint8_t epsilon_kind = in.byte();
    switch (epsilon_kind % 4) {
        case 0: c.epsilon = pick(special_epsilons, in.byte()); break;
        case 1: c.epsilon = from_bits(in.u64()); break;
        case 2: c.epsilon = static_cast<std::int8_t>(in.byte()) / 16.0; break;
        default: {
            const double mantissa = 1.0 + in.byte() / 256.0;
            c.epsilon = std::ldexp(mantissa, static_cast<std::int8_t>(in.byte()) * 8);
            break;
        }
    }

    std::uint64_t previous_time = 0;
    double previous_value = 0.0;
    while (!in.empty() && c.timestamps.size() < max_points) {
        const std::uint8_t kind = in.byte();
        std::uint64_t t = 0;
        switch (kind & 3) {
            case 0: t = previous_time + in.byte() + 1; break;  // strictly increasing
            case 1: t = previous_time + in.byte(); break;      // 0 repeats the timestamp
            case 2: t = previous_time + in.u64(); break;       // anywhere, wrapping
            default: t = static_cast<std::uint64_t>(pick(special_timestamps, in.byte())); break;
        }
        double v = 0.0;
        switch (((kind >> 2) & 7) % 5) {
            case 0: v = static_cast<std::int8_t>(in.byte()); break;
            case 1: v = static_cast<std::int8_t>(in.byte()) / 8.0; break;  // exact ties
            case 2: v = pick(special_values, in.byte()); break;
            case 3: v = from_bits(in.u64()); break;
            default: v = previous_value; break;
        }
        c.timestamps.push_back(static_cast<std::int64_t>(t));
        c.values.push_back(v);
        previous_time = t;
        previous_value = v;
    }
    if (n_out_relative) {
        const auto n = static_cast<std::int64_t>(c.timestamps.size());
        c.n_out = static_cast<std::uint64_t>(n + n_out_offset < 0 ? 0 : n + n_out_offset);
    }
    if (mismatch == 1 && !c.values.empty()) {
        c.values.pop_back();
    } else if (mismatch == 2) {
        c.values.push_back(0.0);
    }
    return c;
}

// The validation rules, re-checked plainly: the expected message, or empty.
std::string expected_error(const Case& c) {
    const std::vector<std::int64_t>& ts = c.timestamps;
    const std::vector<double>& vs = c.values;
    if (ts.size() != vs.size()) {
        return "taverlin: timestamps and values have different lengths";
    }
    if (ts.empty()) {
        return "taverlin: empty input";
    }
    for (std::size_t i = 1; i < ts.size(); ++i) {
        if (!(ts[i - 1] < ts[i])) {
            return "taverlin: timestamps not strictly increasing at index " + std::to_string(i);
        }
    }
    for (std::size_t i = 0; i < vs.size(); ++i) {
        if (std::isnan(vs[i]) || std::isinf(vs[i])) {
            return "taverlin: non-finite value at index " + std::to_string(i);
        }
    }
    double lo = vs[0];
    double hi = vs[0];
    for (const double v : vs) {
        lo = std::fmin(lo, v);
        hi = std::fmax(hi, v);
    }
    if (std::isinf(hi - lo)) {
        return "taverlin: value range too large";
    }
    return "";
}

// A finite range can still rebuild to infinity, but only with values within a
// factor of two of the largest double.
bool near_overflow(const std::vector<double>& values) {
    for (const double v : values) {
        if (std::fabs(v) >= std::ldexp(1.0, 1022)) {
            return true;
        }
    }
    return false;
}

bool untouched(const taverlin::CompressionStats& s) {
    return s.n_input == 0 && s.n_kept == 0 && s.bytes_raw == 0 && s.bytes_compressed == 0 && s.ratio == 0.0 &&
           s.max_error == 0.0 && s.quant_bits == 0;
}

// 128-bit integers hold every difference of two int64 timestamps exactly,
// and their conversion to double rounds once, as the documented exact
// difference does.
__extension__ typedef __int128 Wide;

double exact_difference(std::int64_t a, std::int64_t b) {
    return static_cast<double>(static_cast<Wide>(a) - static_cast<Wide>(b));
}

// The largest |value - reconstruction| over the input timestamps, the
// reconstruction being the decoded points joined by straight lines and held
// flat outside them: a linear search for each bracket, the documented
// interpolation arithmetic written out once more.
double plain_max_error(const Case& c, const std::vector<std::int64_t>& kept, const std::vector<double>& rebuilt) {
    const std::size_t k = kept.size();
    double error_max = 0.0;
    for (std::size_t i = 0; i < c.timestamps.size(); ++i) {
        const std::int64_t t = c.timestamps[i];
        double reconstruction = rebuilt[k - 1];
        if (t <= kept[0]) {
            reconstruction = rebuilt[0];
        } else if (t < kept[k - 1]) {
            std::size_t j = 0;
            while (kept[j + 1] <= t) {
                ++j;
            }
            const double fraction = exact_difference(t, kept[j]) / exact_difference(kept[j + 1], kept[j]);
            reconstruction = fraction * (rebuilt[j + 1] - rebuilt[j]) + rebuilt[j];
        }
        const double error = std::fabs(c.values[i] - reconstruction);
        error_max = error > error_max ? error : error_max;
    }
    return error_max;
}

void check_stream(const Case& c, const std::vector<std::uint8_t>& stream, const taverlin::CompressionStats& stats) {
    const std::size_t n = c.timestamps.size();
    const taverlin::SeriesView series{c.timestamps.data(), c.values.data(), n};

    const taverlin::DecodedSeries decoded = taverlin::decode_stream(stream.data(), stream.size());
    const reference::Decoded expected = reference::decode(stream.data(), stream.size());
    FUZZ_CHECK(expected.error.empty());
    FUZZ_CHECK(expected.end == stream.size());
    FUZZ_CHECK(decoded.timestamps == expected.timestamps);
    const std::size_t k = decoded.timestamps.size();
    FUZZ_CHECK(decoded.values.size() == k);
    for (std::size_t i = 0; i < k; ++i) {
        FUZZ_CHECK(reference::same_bits(decoded.values[i], expected.values[i]));
    }

    // Header fields that the decoder does not read back.
    FUZZ_CHECK(stream[5] == static_cast<std::uint8_t>(c.method));
    FUZZ_CHECK(stream[6] == stats.quant_bits);
    FUZZ_CHECK(stream[7] == 0);
    FUZZ_CHECK(reference::read_le(stream.data() + 28, 4) == (static_cast<std::uint64_t>(n) & 0xFFFFFFFFu));

    // The kept points are exactly the simplifier's.
    double lo = c.values[0];
    double hi = c.values[0];
    for (const double v : c.values) {
        lo = std::fmin(lo, v);
        hi = std::fmax(hi, v);
    }
    const double time_scale = taverlin::time_scale_for(hi - lo);
    // From the plain simplifiers, which share no code with the core's: a
    // fault in a core simplifier shows here as a different set of points.
    taverlin::KeepMask mask;
    switch (c.method) {
        case SimplifyMethod::Rdp: mask = plain::rdp(series, c.epsilon, time_scale); break;
        case SimplifyMethod::Vw: mask = plain::vw(series, c.n_out, time_scale); break;
        case SimplifyMethod::RdpN: mask = plain::rdpn(series, c.n_out, time_scale); break;
    }
    FUZZ_CHECK(mask.size() == n);
    std::vector<std::int64_t> kept;
    std::vector<double> kept_values;
    for (std::size_t i = 0; i < n; ++i) {
        if (mask[i]) {
            kept.push_back(c.timestamps[i]);
            kept_values.push_back(c.values[i]);
        }
    }
    FUZZ_CHECK(decoded.timestamps == kept);
    FUZZ_CHECK(decoded.timestamps.front() == c.timestamps.front());
    FUZZ_CHECK(decoded.timestamps.back() == c.timestamps.back());

    const std::uint64_t target = c.n_out < 2 ? 2 : c.n_out;
    switch (c.method) {
        case SimplifyMethod::Vw: FUZZ_CHECK(k == (target < n ? target : n)); break;
        case SimplifyMethod::RdpN: FUZZ_CHECK(k <= target || k == n); break;
        case SimplifyMethod::Rdp:
            if (c.epsilon < 0.0) {
                FUZZ_CHECK(k == n);
            }
            if (std::isnan(c.epsilon) || c.epsilon == inf) {
                FUZZ_CHECK(k == (n < 2 ? n : 2));
            }
            break;
    }

    FUZZ_CHECK(stats.n_input == n);
    FUZZ_CHECK(stats.n_kept == k);
    FUZZ_CHECK(stats.bytes_raw == 16 * n);
    FUZZ_CHECK(stats.bytes_compressed == stream.size());
    FUZZ_CHECK(stream.size() >= 32 + 2 * k && stream.size() <= 32 + 15 * k);
    FUZZ_CHECK(reference::same_bits(stats.ratio, static_cast<double>(16 * n) / static_cast<double>(stream.size())));
    FUZZ_CHECK(stats.quant_bits >= 1 && stats.quant_bits <= 32);

    // The grid's promise: each kept value is rebuilt within half the
    // quantisation tolerance, up to the rounding of the rebuild itself. It
    // holds where the tolerance is known here (Rdp's epsilon, or the fallback
    // when every point is kept), gives a count below the 32-bit cap, and the
    // scale is finite (a subnormal span writes code 0 everywhere instead).
    double tolerance = c.epsilon;
    if (c.method != SimplifyMethod::Rdp) {
        tolerance = k < n ? nan : (c.epsilon > 0.0 ? c.epsilon : time_scale / 1000000.0);
    }
    const double value_min = reference::as_double(reference::read_le(stream.data() + 8, 8));
    const double value_range = reference::as_double(reference::read_le(stream.data() + 16, 8));
    const double quant_scale = static_cast<double>((std::uint64_t{1} << stats.quant_bits) - 1) / value_range;
    if (tolerance > 0.0 && tolerance < inf && stats.quant_bits < 32 && value_range > 0.0 && quant_scale < inf) {
        for (std::size_t i = 0; i < k; ++i) {
            const double rounding = 8 * std::numeric_limits<double>::epsilon() *
                                    (std::fabs(value_min) + std::fabs(kept_values[i]) + value_range);
            const double error = std::fabs(decoded.values[i] - kept_values[i]);
            if (!(error <= 0.5 * tolerance * (1 + 1e-12) + rounding)) {
                std::fprintf(stderr, "value %a rebuilt as %a, tolerance %a, bits %d\n", kept_values[i],
                             decoded.values[i], tolerance, stats.quant_bits);
            }
            FUZZ_CHECK(error <= 0.5 * tolerance * (1 + 1e-12) + rounding);
        }
    }

    // The error the decoded stream really has, computed here without the
    // core's interpolation.
    FUZZ_CHECK(reference::same_bits(stats.max_error, plain_max_error(c, decoded.timestamps, decoded.values)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Reader in(data, size);
    const Case c = read_case(in);
    const std::string expected = expected_error(c);

    taverlin::CompressionStats stats;
    std::vector<std::uint8_t> stream;
    try {
        stream = taverlin::compress_series(c.timestamps.data(), c.timestamps.size(), c.values.data(), c.values.size(),
                                           c.method, c.n_out, c.epsilon, &stats);
    } catch (const std::invalid_argument& error) {
        const std::string message = error.what();
        if (expected.empty()) {
            FUZZ_CHECK(message == "taverlin: value range too large" && near_overflow(c.values));
        } else {
            if (message != expected) {
                std::fprintf(stderr, "compress: \"%s\", expected: \"%s\"\n", message.c_str(), expected.c_str());
            }
            FUZZ_CHECK(message == expected);
        }
        FUZZ_CHECK(untouched(stats));
        return 0;
    }
    FUZZ_CHECK(expected.empty());
    check_stream(c, stream, stats);
    const std::vector<std::uint8_t> without_stats =
        taverlin::compress_series(c.timestamps.data(), c.timestamps.size(), c.values.data(), c.values.size(), c.method,
                                  c.n_out, c.epsilon, nullptr);
    FUZZ_CHECK(without_stats == stream);
    return 0;
}
