// The Python surface of the core: argument conversion, one core call per
// function, and the conversion of its result. No logic of its own.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include <cstdint>
#include <cstring>

#include "stream.h"

namespace py = pybind11;

namespace {

// A new owning array holding `size` elements copied in one go.
template <typename T>
py::array_t<T> to_array(const std::vector<T>& data) {
    py::array_t<T> array(static_cast<py::ssize_t>(data.size()));
    std::memcpy(array.mutable_data(), data.data(), data.size() * sizeof(T));
    return array;
}

py::typing::Tuple<py::array_t<std::int64_t>, py::array_t<double>> decompress(const py::bytes& data) {
    // Read in place: bytes are immutable, and the lock is held throughout.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(data.ptr()));
    const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(data.ptr()));
    const taverlin::DecodedSeries series = taverlin::decode_stream(bytes, size);
    return py::make_tuple(to_array(series.timestamps), to_array(series.values));
}

}  // namespace

PYBIND11_MODULE(_taverlin, m) {
    m.doc() = "taverlin \u2013 lossy time-series compression (C++ core, pybind11 bindings)";

    m.def("decompress", &decompress, py::arg("data"),
          "Decompress bytes into (timestamps_ns, values) numpy arrays.");
    m.def(
        "version", []() { return TAVERLIN_VERSION; }, "Library version string.");
}
