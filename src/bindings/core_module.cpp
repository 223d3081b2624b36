// taverlin._core: what the taverlin package needs from the core beyond the
// public module's nine functions. Private: its functions change with the
// package that calls them, which checks every argument first.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "bound_search.h"
#include "conversions.h"
#include "dense_grid.h"
#include "dense_search.h"
#include "dense_stream.h"
#include "interpolate.h"
#include "stream.h"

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
    const taverlin::DecodedSeries series = taverlin::decode_stream(bytes, size);
    const auto count = static_cast<std::size_t>(timestamps.size());
    py::array_t<double> out(static_cast<py::ssize_t>(count));
    double* target = out.mutable_data();
    const std::int64_t* at = timestamps.data();
    {
        py::gil_scoped_release release;
        taverlin::interpolate_many({series.timestamps.data(), series.values.data(), series.timestamps.size()}, at,
                                   count, target);
    }
    return out;
}

// A numpy array that takes over the vector's storage: decoded series can be
// large, and a copy would double the peak.
template <typename T>
py::array_t<T> adopt(std::vector<T>&& data) {
    auto owned = std::make_unique<std::vector<T>>(std::move(data));
    py::capsule release(owned.get(), [](void* p) { delete static_cast<std::vector<T>*>(p); });
    std::vector<T>* vector = owned.release();
    return py::array_t<T>(static_cast<py::ssize_t>(vector->size()), vector->data(), release);
}

taverlin::DenseSeries decode_dense_bytes(const py::bytes& data) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(data.ptr()));
    const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(data.ptr()));
    // Bytes are immutable: the lock is not needed to read them.
    py::gil_scoped_release release;
    return taverlin::decode_dense(bytes, size);
}

std::vector<double> dense_values_of(const taverlin::DenseSeries& series) {
    std::vector<double> values(series.codes.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        values[i] = taverlin::dense_value(series.codes[i], series.step, series.value_min);
    }
    return values;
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
    taverlin::DenseSeries series = decode_dense_bytes(data);
    return py::make_tuple(static_cast<int>(series.method), py::int_(static_cast<std::size_t>(series.n_input)),
                          series.value_min, series.step, adopt(std::move(series.timestamps)),
                          adopt(std::move(series.codes)));
}

// The kept points with their values rebuilt on the grid: (timestamps, values).
py::tuple dense_values(const py::bytes& data) {
    taverlin::DenseSeries series = decode_dense_bytes(data);
    std::vector<double> values = dense_values_of(series);
    return py::make_tuple(adopt(std::move(series.timestamps)), adopt(std::move(values)));
}

// reconstruct's arithmetic on the points of a dense stream.
py::array_t<double> reconstruct_dense(const py::bytes& data, const Contiguous<std::int64_t>& timestamps) {
    const taverlin::DenseSeries series = decode_dense_bytes(data);
    const auto count = static_cast<std::size_t>(timestamps.size());
    py::array_t<double> out(static_cast<py::ssize_t>(count));
    double* target = out.mutable_data();
    const std::int64_t* at = timestamps.data();
    {
        py::gil_scoped_release release;
        const std::vector<double> values = dense_values_of(series);
        taverlin::interpolate_many({series.timestamps.data(), values.data(), values.size()}, at, count, target);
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
