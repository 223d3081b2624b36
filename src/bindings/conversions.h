// Results of the core as Python objects, shared by the public module and the
// package's private engine so that both hand out the same statistics.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

#include "base/types.h"

namespace taverlin_bindings {

namespace py = pybind11;

inline py::bytes to_bytes(const std::vector<std::uint8_t>& stream) {
    return py::bytes(reinterpret_cast<const char*>(stream.data()), stream.size());
}

// The seven statistics, in the module's order and with its types.
inline py::dict make_stats_dict(const taverlin::CompressionStats& stats) {
    py::dict dict;
    dict["n_input"] = py::int_(static_cast<std::size_t>(stats.n_input));
    dict["n_kept"] = py::int_(static_cast<std::size_t>(stats.n_kept));
    dict["bytes_raw"] = py::int_(static_cast<std::size_t>(stats.bytes_raw));
    dict["bytes_compressed"] = py::int_(static_cast<std::size_t>(stats.bytes_compressed));
    dict["ratio"] = py::float_(stats.ratio);
    dict["max_error"] = py::float_(stats.max_error);
    dict["quant_bits"] = py::int_(static_cast<py::ssize_t>(stats.quant_bits));
    return dict;
}

}  // namespace taverlin_bindings
