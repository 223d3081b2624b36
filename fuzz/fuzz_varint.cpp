// Varint and ZigZag coding: every 64-bit edge value at start-up, then
// fuzzed values and arbitrary bytes.
//   - write_varint emits the shortest form and read_varint returns the value
//     and stops right after it;
//   - the encoder's writer (VarintWriter, word stores while eight bytes of
//     room remain, byte stores at the end of its buffer) writes exactly the
//     bytes of a plain encoder into a buffer sized by varint_length;
//   - read_varint on arbitrary bytes agrees with a plain reference reader on
//     the value, the end position and the failure (overlong and cut-off forms);
//   - read_varints, at every vector level, reads the same sequence in one
//     call and fails on the same varint;
//   - zigzag_decode inverts zigzag_encode both ways and maps 0, -1, 1, -2, 2
//     to 0, 1, 2, 3, 4.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/cpu.h"
#include "check.h"
#include "plain.h"
#include "reference_decoder.h"
#include "tvln/varint.h"

namespace {

// Bytes of the shortest LEB128 form: one per started group of 7 bits.
std::size_t shortest_length(std::uint64_t x) {
    std::size_t bits = 0;
    for (std::uint64_t rest = x; rest != 0; rest >>= 1) {
        ++bits;
    }
    return bits == 0 ? 1 : (bits + 6) / 7;
}

// ZigZag written as the mapping it is, not as the shift formula.
std::uint64_t reference_zigzag_encode(std::int64_t d) {
    const auto u = static_cast<std::uint64_t>(d);
    return d < 0 ? 2 * (0 - u) - 1 : 2 * u;
}

void check_round_trip(std::uint64_t x) {
    // Reused: an allocation per value would dominate the run time.
    static std::vector<std::uint8_t> bytes;
    bytes.clear();
    taverlin::write_varint(bytes, x);
    FUZZ_CHECK(bytes.size() == shortest_length(x));
    // Each byte but the last carries a continuation bit.
    for (std::size_t i = 0; i + 1 < bytes.size(); ++i) {
        FUZZ_CHECK(bytes[i] & 0x80);
    }
    FUZZ_CHECK(!(bytes.back() & 0x80));
    std::size_t position = 0;
    FUZZ_CHECK(taverlin::read_varint(bytes.data(), bytes.size(), position) == x);
    FUZZ_CHECK(position == bytes.size());

    const auto d = static_cast<std::int64_t>(x);
    FUZZ_CHECK(taverlin::zigzag_encode(d) == reference_zigzag_encode(d));
    FUZZ_CHECK(taverlin::zigzag_decode(taverlin::zigzag_encode(d)) == d);
    FUZZ_CHECK(taverlin::zigzag_encode(taverlin::zigzag_decode(x)) == x);
    FUZZ_CHECK(taverlin::zigzag_decode(x) == reference::zigzag_decode(x));
}

// The encoder's path: sized with varint_length, then written with
// VarintWriter into a buffer with no slack, so that the last varints take the
// byte-store path and every earlier one the word-store path.
void check_writer(const std::vector<std::uint64_t>& values) {
    static std::vector<std::uint8_t> expected;
    static std::vector<std::uint8_t> written;
    expected.clear();
    std::size_t size = 0;
    for (const std::uint64_t x : values) {
        plain::varint(expected, x);
        FUZZ_CHECK(taverlin::varint_length(x) == shortest_length(x));
        size += taverlin::varint_length(x);
    }
    FUZZ_CHECK(size == expected.size());
    written.assign(size, 0);
    taverlin::VarintWriter writer(written.data(), written.data() + written.size());
    for (const std::uint64_t x : values) {
        writer.put(x);
    }
    FUZZ_CHECK(written == expected);
}

// Every power of two and its neighbours, both signs, which covers each 7-bit
// group boundary, the 32-bit code limits and the int64 limits.
void check_edge_values() {
    std::vector<std::uint64_t> edges = {0, 1, 2, 3, 4, 0x7F, 0x80, 0xFF, 0xFFFFFFFFu, 0x100000000u};
    for (unsigned k = 0; k < 64; ++k) {
        const std::uint64_t p = std::uint64_t{1} << k;
        for (const std::uint64_t x : {p - 1, p, p + 1}) {
            edges.push_back(x);
            edges.push_back(0 - x);
        }
    }
    edges.push_back(static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    edges.push_back(static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::min()));
    edges.push_back(std::numeric_limits<std::uint64_t>::max());
    for (const std::uint64_t x : edges) {
        check_round_trip(x);
        check_writer({x});
    }
    check_writer(edges);
    const std::int64_t small[] = {0, -1, 1, -2, 2};
    for (std::uint64_t i = 0; i < 5; ++i) {
        FUZZ_CHECK(taverlin::zigzag_encode(small[i]) == i);
    }
    FUZZ_CHECK(taverlin::zigzag_encode(std::numeric_limits<std::int64_t>::max()) == UINT64_MAX - 1);
    FUZZ_CHECK(taverlin::zigzag_encode(std::numeric_limits<std::int64_t>::min()) == UINT64_MAX);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    check_edge_values();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Longer inputs only repeat what their first 64 values exercise.
    size = size < 512 ? size : 512;
    // The input as varints, read one after another until the first failure.
    std::size_t position = 0;
    std::size_t expected_position = 0;
    while (expected_position < size) {
        std::uint64_t expected = 0;
        const bool valid = reference::read_varint(data, size, expected_position, expected);
        try {
            const std::uint64_t x = taverlin::read_varint(data, size, position);
            FUZZ_CHECK(valid);
            FUZZ_CHECK(x == expected);
            FUZZ_CHECK(position == expected_position);
        } catch (const std::runtime_error& error) {
            FUZZ_CHECK(!valid);
            FUZZ_CHECK(std::string(error.what()) == "taverlin: corrupt stream");
            break;
        }
    }

    // The same varints read in one call at every level: the same values,
    // the same end, and the same failure at the same varint.
    static std::vector<std::uint64_t> expected_values;
    static std::vector<std::uint64_t> batch;
    expected_values.clear();
    std::size_t valid_end = 0;
    for (std::size_t at = 0; at < size; valid_end = at) {
        std::uint64_t x = 0;
        if (!reference::read_varint(data, size, at, x)) {
            break;
        }
        expected_values.push_back(x);
    }
    const std::size_t valid_count = expected_values.size();
    for (int level = 0; level <= static_cast<int>(taverlin::widest_vector_level()); ++level) {
        const auto vector_level = static_cast<taverlin::VectorLevel>(level);
        batch.assign(valid_count + 1, 0);
        std::size_t at = 0;
        taverlin::read_varints(data, size, at, batch.data(), valid_count, vector_level);
        FUZZ_CHECK(at == valid_end);
        FUZZ_CHECK(std::equal(expected_values.begin(), expected_values.end(), batch.begin()));
        bool failed = false;
        try {
            at = 0;
            taverlin::read_varints(data, size, at, batch.data(), valid_count + 1, vector_level);
        } catch (const std::runtime_error& error) {
            FUZZ_CHECK(std::string(error.what()) == "taverlin: corrupt stream");
            failed = true;
        }
        FUZZ_CHECK(failed);
    }

    // The input as 64-bit values: each round-trips alone and in a sequence.
    fuzz::Reader reader(data, size);
    static std::vector<std::uint64_t> values;
    static std::vector<std::uint8_t> bytes;
    values.clear();
    bytes.clear();
    while (!reader.empty()) {
        const std::uint64_t x = reader.u64();
        check_round_trip(x);
        values.push_back(x);
        taverlin::write_varint(bytes, x);
    }
    position = 0;
    for (const std::uint64_t x : values) {
        FUZZ_CHECK(taverlin::read_varint(bytes.data(), bytes.size(), position) == x);
    }
    FUZZ_CHECK(position == bytes.size());
    check_writer(values);
    return 0;
}
