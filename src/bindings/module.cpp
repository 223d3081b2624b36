// The Python surface of the core: each function converts its arguments, makes
// one core call and converts the result. Core exceptions reach Python through
// pybind11's standard translation (invalid_argument -> ValueError,
// runtime_error -> RuntimeError, bad_alloc -> MemoryError).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include "conversions.h"
#include "tvln/interpolate.h"
#include "tvln/pipeline.h"
#include "tvln/stream.h"

namespace py = pybind11;
using taverlin::SimplifyMethod;

namespace {

// Default flags: any dtype is cast (unsafe casting allowed) and any shape or
// memory layout is accepted, which is also what the rendered signature says.
using Timestamps = py::array_t<std::int64_t>;
using Values = py::array_t<double>;
using StatsResult = py::typing::Tuple<py::bytes, py::dict>;

// The array's elements in row-major order, contiguous and aligned. A
// C-contiguous, aligned array is returned as it is; any other layout is
// gathered into a C-ordered copy, the only copy made. Unaligned memory (a view
// at an odd byte offset into a buffer) cannot be read through a T pointer
// without undefined behaviour, so it is copied too. The series is the
// row-major flattening, whatever the number of dimensions.
template <typename T>
using RowMajor = py::array_t<T, py::array::c_style | py::array::forcecast | py::detail::npy_api::NPY_ARRAY_ALIGNED_>;

// The converting constructor, unlike ensure(), reports a failed copy as the
// error NumPy raised (MemoryError) instead of a null array.
template <typename T>
RowMajor<T> row_major(const py::array_t<T>& array) {
    return RowMajor<T>(array);
}

using taverlin_bindings::make_stats_dict;
using taverlin_bindings::to_bytes;

// The arrays are read in place: the interpreter lock is held for the whole
// call, so nothing can change them underneath, and no owned copy is needed.
std::vector<std::uint8_t> compress(const Timestamps& timestamps, const Values& values, SimplifyMethod method,
                                   std::uint64_t n_out, double epsilon, taverlin::CompressionStats* stats) {
    const auto ts = row_major(timestamps);
    const auto vs = row_major(values);
    return taverlin::compress_series(ts.data(), static_cast<std::size_t>(ts.size()), vs.data(),
                                     static_cast<std::size_t>(vs.size()), method, n_out, epsilon, stats);
}

py::bytes compress_plain(const Timestamps& timestamps, const Values& values, SimplifyMethod method, std::uint64_t n_out,
                         double epsilon) {
    return to_bytes(compress(timestamps, values, method, n_out, epsilon, nullptr));
}

StatsResult compress_with_stats(const Timestamps& timestamps, const Values& values, SimplifyMethod method,
                                std::uint64_t n_out, double epsilon) {
    taverlin::CompressionStats stats;
    const std::vector<std::uint8_t> stream = compress(timestamps, values, method, n_out, epsilon, &stats);
    py::dict dict = make_stats_dict(stats);
    return py::make_tuple(to_bytes(stream), std::move(dict));
}

py::typing::Tuple<py::array_t<std::int64_t>, py::array_t<double>> decompress(const py::bytes& data) {
    // Read in place: bytes are immutable.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(data.ptr()));
    const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(data.ptr()));
    // The header is checked first, so that the arrays are sized from a count
    // the bytes back, and the series is decoded straight into them.
    const taverlin::StreamFields fields = taverlin::read_stream_fields(bytes, size);
    py::array_t<std::int64_t> timestamps(static_cast<py::ssize_t>(fields.n_kept));
    py::array_t<double> values(static_cast<py::ssize_t>(fields.n_kept));
    taverlin::decode_stream_into(bytes, size, fields, timestamps.mutable_data(), values.mutable_data());
    return py::make_tuple(std::move(timestamps), std::move(values));
}

double interpolate(const Timestamps& timestamps, const Values& values, std::int64_t t) {
    const auto ts = row_major(timestamps);
    const auto vs = row_major(values);
    // Checked before any value is read; a longer values array is fine.
    if (vs.size() < ts.size()) {
        throw std::invalid_argument("taverlin: values shorter than timestamps");
    }
    return taverlin::interpolate_at({ts.data(), vs.data(), static_cast<std::size_t>(ts.size())}, t);
}

}  // namespace

PYBIND11_MODULE(_taverlin, m) {
    m.doc() = "taverlin \u2013 lossy time-series compression (C++ core, pybind11 bindings)";

    m.def(
        "compress_rdp",
        [](const Timestamps& timestamps, const Values& values, double epsilon) {
            return compress_plain(timestamps, values, SimplifyMethod::Rdp, 0, epsilon);
        },
        py::arg("timestamps"), py::arg("values"), py::arg("epsilon"), "Compress with RDP. Returns compressed bytes.");
    m.def(
        "compress_rdp_stats",
        [](const Timestamps& timestamps, const Values& values, double epsilon) {
            return compress_with_stats(timestamps, values, SimplifyMethod::Rdp, 0, epsilon);
        },
        py::arg("timestamps"), py::arg("values"), py::arg("epsilon"),
        "Compress with RDP. Returns (bytes, stats_dict).");
    m.def(
        "compress_vw",
        [](const Timestamps& timestamps, const Values& values, std::uint64_t n_out) {
            return compress_plain(timestamps, values, SimplifyMethod::Vw, n_out, 0.0);
        },
        py::arg("timestamps"), py::arg("values"), py::arg("n_out"),
        "Compress with Visvalingam-Whyatt. Returns compressed bytes.");
    m.def(
        "compress_vw_stats",
        [](const Timestamps& timestamps, const Values& values, std::uint64_t n_out) {
            return compress_with_stats(timestamps, values, SimplifyMethod::Vw, n_out, 0.0);
        },
        py::arg("timestamps"), py::arg("values"), py::arg("n_out"), "Compress with VW. Returns (bytes, stats_dict).");
    m.def(
        "compress_rdpn",
        [](const Timestamps& timestamps, const Values& values, std::uint64_t n_out, double epsilon) {
            return compress_plain(timestamps, values, SimplifyMethod::RdpN, n_out, epsilon);
        },
        py::arg("timestamps"), py::arg("values"), py::arg("n_out"), py::arg("epsilon"),
        "Compress with RDP-N (binary-searched epsilon). Returns compressed bytes.");
    m.def(
        "compress_rdpn_stats",
        [](const Timestamps& timestamps, const Values& values, std::uint64_t n_out, double epsilon) {
            return compress_with_stats(timestamps, values, SimplifyMethod::RdpN, n_out, epsilon);
        },
        py::arg("timestamps"), py::arg("values"), py::arg("n_out"), py::arg("epsilon"),
        "Compress with RDP-N. Returns (bytes, stats_dict).");
    m.def("decompress", &decompress, py::arg("data"), "Decompress bytes into (timestamps_ns, values) numpy arrays.");
    m.def("interpolate", &interpolate, py::arg("timestamps"), py::arg("values"), py::arg("t"),
          "Linear interpolation at timestamp t. Clamps outside data range.");
    m.def("version", []() { return TAVERLIN_VERSION; }, "Library version string.");
}
