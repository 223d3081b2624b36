// The decoder on arbitrary bytes: every input gives either a series or one of
// the five documented errors, and the same answer as a plain reference
// reading of the format, bit for bit, at every vector level.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "base/cpu.h"
#include "check.h"
#include "reference_decoder.h"
#include "tvln/stream.h"

namespace {

void check_level(const std::uint8_t* data, std::size_t size, const reference::Decoded& expected,
                 taverlin::VectorLevel level) {
    taverlin::DecodedSeries series;
    try {
        series = taverlin::decode_stream(data, size, level);
    } catch (const std::runtime_error& error) {
        // Any other exception type escapes and is reported as a crash.
        const std::string message = error.what();
        if (message != expected.error) {
            std::fprintf(stderr, "decoder at %s: \"%s\", reference: \"%s\"\n", taverlin::vector_level_name(level),
                         message.c_str(), expected.error.c_str());
        }
        FUZZ_CHECK(message == expected.error);
        return;
    }
    FUZZ_CHECK(expected.error.empty());
    FUZZ_CHECK(series.timestamps == expected.timestamps);
    FUZZ_CHECK(series.values.size() == expected.values.size());
    for (std::size_t i = 0; i < series.values.size(); ++i) {
        FUZZ_CHECK(reference::same_bits(series.values[i], expected.values[i]));
    }
}

}  // namespace

// Every vector level the processor has, down to the scalar code.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const reference::Decoded expected = reference::decode(data, size);
    for (int level = 0; level <= static_cast<int>(taverlin::widest_vector_level()); ++level) {
        check_level(data, size, expected, static_cast<taverlin::VectorLevel>(level));
    }
    return 0;
}
