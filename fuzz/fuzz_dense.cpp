// The dense stream on arbitrary bytes. Input that starts with the magic is a
// stream: it decodes to a valid series or to a "corrupt dense stream" error,
// and a series it decodes to survives encoding and decoding again. Any other
// input describes a series (see encoded_series) that must come back exactly.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "check.h"
#include "dense/dense_grid.h"
#include "dense/dense_stream.h"

namespace {

bool same_bits(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

bool same(const taverlin::DenseSeries& a, const taverlin::DenseSeries& b) {
    return a.method == b.method && a.n_input == b.n_input && same_bits(a.value_min, b.value_min) &&
           same_bits(a.step, b.step) && a.timestamps == b.timestamps && a.codes == b.codes;
}

void check_valid(const taverlin::DenseSeries& series) {
    FUZZ_CHECK(!series.timestamps.empty());
    FUZZ_CHECK(series.codes.size() == series.timestamps.size());
    FUZZ_CHECK(series.method <= taverlin::dense_method_grid);
    FUZZ_CHECK(series.n_input >= series.timestamps.size());
    FUZZ_CHECK(std::isfinite(series.value_min) && std::isfinite(series.step));
    for (std::size_t i = 1; i < series.timestamps.size(); ++i) {
        FUZZ_CHECK(series.timestamps[i] > series.timestamps[i - 1]);
    }
    for (const std::uint64_t code : series.codes) {
        FUZZ_CHECK(code < taverlin::dense_code_limit);
    }
}

taverlin::DenseSeries round_trip(const taverlin::DenseSeries& series) {
    const std::vector<std::uint8_t> stream = taverlin::encode_dense(series);
    return taverlin::decode_dense(stream.data(), stream.size());
}

// A series in the shapes the sections are built for: per point a flag byte
// picks the gap (a base step, the step plus jitter, or any 64-bit gap) and
// the code's move (none, small, or anywhere on the grid).
taverlin::DenseSeries encoded_series(fuzz::Reader& in) {
    taverlin::DenseSeries series;
    series.method = static_cast<std::uint8_t>(in.byte() % 4);
    const std::uint64_t base = in.u64() % (std::uint64_t{1} << 40) + 1;
    std::uint64_t t = in.u64();
    std::uint64_t code = in.u64() % taverlin::dense_code_limit;
    constexpr std::uint64_t int64_max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    while (series.timestamps.size() < 20000) {
        series.timestamps.push_back(static_cast<std::int64_t>(t));
        series.codes.push_back(code);
        if (in.empty()) {
            break;
        }
        const std::uint8_t flag = in.byte();
        const std::uint64_t gap = (flag & 3) == 0 ? base : (flag & 3) == 1 ? base + in.byte() : in.u64() | 1;
        // t holds an int64's bits: the wrapping difference is its room below
        // the largest timestamp.
        if (gap > int64_max - t) {
            break;
        }
        t += gap;
        switch ((flag >> 2) & 3) {
            case 0: break;
            case 1: code = (code + (flag >> 4) - 7) % taverlin::dense_code_limit; break;
            default: code = in.u64() % taverlin::dense_code_limit;
        }
    }
    const std::uint64_t n = series.timestamps.size();
    series.n_input = series.method == taverlin::dense_method_grid ? n : n + in.byte();
    series.value_min = -1.5;
    series.step = 0.125;
    return series;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size >= 4 && std::memcmp(data, taverlin::dense_magic, 4) == 0) {
        taverlin::DenseSeries series;
        try {
            series = taverlin::decode_dense(data, size);
        } catch (const std::runtime_error& error) {
            // Any other exception type escapes and is reported as a crash.
            FUZZ_CHECK(std::string(error.what()).rfind("taverlin: corrupt dense stream (", 0) == 0);
            return 0;
        }
        check_valid(series);
        FUZZ_CHECK(same(round_trip(series), series));
        return 0;
    }
    fuzz::Reader in(data, size);
    const taverlin::DenseSeries series = encoded_series(in);
    check_valid(series);
    FUZZ_CHECK(same(round_trip(series), series));
    return 0;
}
