// taverlin._core: what the taverlin package needs from the core beyond the
// public module's nine functions. Private: its functions change with the
// package that calls them, which checks every argument first.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include "conversions.h"
#include "dense/dense_grid.h"
#include "dense/dense_search.h"
#include "dense/dense_stream.h"
#include "search/bound_search.h"
#include "tvln/interpolate.h"
#include "tvln/stream.h"

namespace py = pybind11;

namespace {

template <typename T>
using Contiguous = py::array_t<T, py::array::c_style | py::array::forcecast>;

using taverlin_bindings::make_stats_dict;
using taverlin_bindings::to_bytes;

// (stream, statistics, parameter, met): the parameter is n_out (an int) for
// VW and RDP-N, epsilon (a float) for RDP.
py::tuple search(const Contiguous<std::int64_t>& timestamps, const Contiguous<double>& values, int method,
                 double bound) {
    if (method < 0 || method > 2) {
        throw std::invalid_argument("taverlin: unknown method code");
    }
    const auto simplify = static_cast<taverlin::SimplifyMethod>(method);
    taverlin::BoundSearchResult result;
    {
        // The package hands over arrays it made for this call alone, so
        // nothing writes to them while the lock is released.
        py::gil_scoped_release release;
        result = taverlin::search_bound(timestamps.data(), static_cast<std::size_t>(timestamps.size()), values.data(),
                                        static_cast<std::size_t>(values.size()), simplify, bound);
    }
    py::object parameter = simplify == taverlin::SimplifyMethod::Rdp
                               ? py::object(py::float_(result.epsilon))
                               : py::object(py::int_(static_cast<std::size_t>(result.n_out)));
    return py::make_tuple(to_bytes(result.stream), make_stats_dict(result.stats), parameter, result.met);
}

py::array_t<double> reconstruct(const py::bytes& data, const Contiguous<std::int64_t>& timestamps) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(data.ptr()));
    const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(data.ptr()));
    // The header first, so that the kept points are stored in arrays sized
    // from a count the bytes back; left uninitialised, as the decoder writes
    // every entry.
    const taverlin::StreamFields fields = taverlin::read_stream_fields(bytes, size);
    const std::unique_ptr<std::int64_t[]> kept_timestamps(new std::int64_t[fields.n_kept]);
    const std::unique_ptr<double[]> kept_values(new double[fields.n_kept]);
    const auto count = static_cast<std::size_t>(timestamps.size());
    py::array_t<double> out(static_cast<py::ssize_t>(count));
    double* target = out.mutable_data();
    const std::int64_t* at = timestamps.data();
    {
        // Bytes are immutable: decoding them needs no lock.
        py::gil_scoped_release release;
        taverlin::decode_stream_into(bytes, size, fields, kept_timestamps.get(), kept_values.get());
        taverlin::interpolate_many({kept_timestamps.get(), kept_values.get(), fields.n_kept}, at, count, target);
    }
    return out;
}

taverlin::DenseHeader dense_header(const py::bytes& data) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(data.ptr()));
    const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(data.ptr()));
    return taverlin::read_dense_header(bytes, size);
}

py::bytes encode_dense(int method, std::uint64_t n_input, const Contiguous<std::int64_t>& timestamps,
                       const Contiguous<std::uint64_t>& codes, double value_min, double step) {
    if (method < 0 || method > taverlin::dense_method_grid) {
        throw std::invalid_argument("taverlin: dense method must be 0 to 3");
    }
    taverlin::DenseSeries series;
    series.method = static_cast<std::uint8_t>(method);
    series.n_input = n_input;
    series.value_min = value_min;
    series.step = step;
    series.timestamps.assign(timestamps.data(), timestamps.data() + timestamps.size());
    series.codes.assign(codes.data(), codes.data() + codes.size());
    std::vector<std::uint8_t> stream;
    {
        py::gil_scoped_release release;
        stream = taverlin::encode_dense(series);
    }
    return to_bytes(stream);
}

// (method, n_input, value_min, step, timestamps, codes)
py::tuple decode_dense(const py::bytes& data) {
    const taverlin::DenseHeader header = dense_header(data);
    const auto n = static_cast<py::ssize_t>(header.n_kept);
    py::array_t<std::int64_t> timestamps(n);
    py::array_t<std::uint64_t> codes(n);
    {
        // Bytes are immutable and the arrays are new: the lock is not needed.
        py::gil_scoped_release release;
        taverlin::decode_dense_points(header, timestamps.mutable_data(), codes.mutable_data(), nullptr);
    }
    return py::make_tuple(static_cast<int>(header.method), py::int_(static_cast<std::size_t>(header.n_input)),
                          header.value_min, header.step, timestamps, codes);
}

// The kept points with their values rebuilt on the grid: (timestamps,
// values), decoded straight into the arrays returned.
py::tuple dense_values(const py::bytes& data) {
    const taverlin::DenseHeader header = dense_header(data);
    const auto n = static_cast<py::ssize_t>(header.n_kept);
    py::array_t<std::int64_t> timestamps(n);
    py::array_t<double> values(n);
    {
        py::gil_scoped_release release;
        taverlin::decode_dense_points(header, timestamps.mutable_data(), nullptr, values.mutable_data());
    }
    return py::make_tuple(timestamps, values);
}

// reconstruct's arithmetic on the points of a dense stream.
py::array_t<double> reconstruct_dense(const py::bytes& data, const Contiguous<std::int64_t>& timestamps) {
    const taverlin::DenseHeader header = dense_header(data);
    const auto count = static_cast<std::size_t>(timestamps.size());
    py::array_t<double> out(static_cast<py::ssize_t>(count));
    double* target = out.mutable_data();
    const std::int64_t* at = timestamps.data();
    {
        py::gil_scoped_release release;
        std::vector<std::int64_t> kept_times(header.n_kept);
        std::vector<double> kept_values(header.n_kept);
        taverlin::decode_dense_points(header, kept_times.data(), nullptr, kept_values.data());
        taverlin::interpolate_many({kept_times.data(), kept_values.data(), kept_values.size()}, at, count, target);
    }
    return out;
}

// (stream, n_kept, max_error, value_min, step, code_bits) of a dense
// compression, code_bits the width of the largest code (at least 1).
py::tuple dense_result(taverlin::DenseResult&& result) {
    std::uint64_t largest = 0;
    for (const std::uint64_t code : result.series.codes) {
        largest = code > largest ? code : largest;
    }
    int bits = 1;
    while (bits < 64 && (largest >> bits) != 0) {
        ++bits;
    }
    return py::make_tuple(to_bytes(result.stream), py::int_(result.series.timestamps.size()), result.max_error,
                          result.series.value_min, result.series.step, bits);
}

// None when a budget was given and no stream came below it.
py::object compress_dense(const Contiguous<std::int64_t>& timestamps, const Contiguous<double>& values, int method,
                          double bound, bool every_point, std::size_t budget) {
    if (method < 0 || method > taverlin::dense_method_grid) {
        throw std::invalid_argument("taverlin: dense method must be 0 to 3");
    }
    taverlin::DenseResult result;
    {
        py::gil_scoped_release release;
        result = taverlin::compress_dense_bound(timestamps.data(), static_cast<std::size_t>(timestamps.size()),
                                                values.data(), static_cast<std::size_t>(values.size()),
                                                static_cast<taverlin::DenseMethod>(method), bound, every_point, budget);
    }
    if (result.stream.empty()) {
        return py::none();
    }
    return dense_result(std::move(result));
}

py::tuple compress_dense_points(const Contiguous<std::int64_t>& timestamps, const Contiguous<double>& values,
                                int method, std::uint64_t n_out) {
    if (method != 1 && method != 2) {
        throw std::invalid_argument("taverlin: a point count needs method vw or rdpn");
    }
    taverlin::DenseResult result;
    {
        py::gil_scoped_release release;
        result = taverlin::compress_dense_points(timestamps.data(), static_cast<std::size_t>(timestamps.size()),
                                                 values.data(), static_cast<std::size_t>(values.size()),
                                                 static_cast<taverlin::DenseMethod>(method), n_out);
    }
    return dense_result(std::move(result));
}

}  // namespace

PYBIND11_MODULE(_core, m) {
    m.doc() = "The private engine of the taverlin package.";
    m.def("search", &search, py::arg("timestamps"), py::arg("values"), py::arg("method"), py::arg("max_error"));
    m.def("reconstruct", &reconstruct, py::arg("stream"), py::arg("timestamps"));
    m.def("compress_dense", &compress_dense, py::arg("timestamps"), py::arg("values"), py::arg("method"),
          py::arg("max_error"), py::arg("every_point") = true, py::arg("budget") = SIZE_MAX);
    m.def("compress_dense_points", &compress_dense_points, py::arg("timestamps"), py::arg("values"), py::arg("method"),
          py::arg("n_out"));
    m.def("encode_dense", &encode_dense, py::arg("method"), py::arg("n_input"), py::arg("timestamps"), py::arg("codes"),
          py::arg("value_min"), py::arg("step"));
    m.def("decode_dense", &decode_dense, py::arg("stream"));
    m.def("dense_values", &dense_values, py::arg("stream"));
    m.def("reconstruct_dense", &reconstruct_dense, py::arg("stream"), py::arg("timestamps"));
}
