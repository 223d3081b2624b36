// taverlin._core: what the taverlin package needs from the core beyond the
// public module's nine functions. Private: its functions change with the
// package that calls them, which checks every argument first.
#include <pybind11/functional.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "bound_search.h"
#include "dense_search.h"
#include "interpolate.h"
#include "stream.h"

namespace py = pybind11;

namespace {

template <typename T>
using Contiguous = py::array_t<T, py::array::c_style | py::array::forcecast>;

py::bytes to_bytes(const std::vector<std::uint8_t>& stream) {
    return py::bytes(reinterpret_cast<const char*>(stream.data()), stream.size());
}

py::dict stats_dict(const taverlin::CompressionStats& stats) {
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
        result = taverlin::search_bound(timestamps.data(), static_cast<std::size_t>(timestamps.size()),
                                        values.data(), static_cast<std::size_t>(values.size()), simplify, bound);
    }
    py::object parameter = simplify == taverlin::SimplifyMethod::Rdp
                               ? py::object(py::float_(result.epsilon))
                               : py::object(py::int_(static_cast<std::size_t>(result.n_out)));
    return py::make_tuple(to_bytes(result.stream), stats_dict(result.stats), parameter, result.met);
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

py::tuple plan_tuple(const taverlin::DensePlan& plan) {
    py::array_t<std::int64_t> ts(static_cast<py::ssize_t>(plan.timestamps.size()), plan.timestamps.data());
    py::array_t<std::uint64_t> codes(static_cast<py::ssize_t>(plan.codes.size()), plan.codes.data());
    return py::make_tuple(ts, codes, plan.value_min, plan.step, plan.max_error);
}

// (timestamps, codes, value_min, step, max_error) of the dense plan; `size`
// is called with (timestamps, codes, value_min, step, method) for every
// candidate and returns its stream's length.
py::tuple plan_dense(const Contiguous<std::int64_t>& timestamps, const Contiguous<double>& values, int method,
                     double bound, const std::function<std::size_t(py::array_t<std::int64_t>, py::array_t<std::uint64_t>,
                                                                   double, double, int)>& size) {
    if (method < 0 || method > 3) {
        throw std::invalid_argument("taverlin: unknown method code");
    }
    const taverlin::DenseSize measure = [&size](const taverlin::DensePlan& plan) {
        py::array_t<std::int64_t> ts(static_cast<py::ssize_t>(plan.timestamps.size()), plan.timestamps.data());
        py::array_t<std::uint64_t> codes(static_cast<py::ssize_t>(plan.codes.size()), plan.codes.data());
        return size(ts, codes, plan.value_min, plan.step, static_cast<int>(plan.method));
    };
    const taverlin::DensePlan plan =
        taverlin::plan_dense(timestamps.data(), static_cast<std::size_t>(timestamps.size()), values.data(),
                             static_cast<std::size_t>(values.size()), static_cast<taverlin::DenseMethod>(method), bound,
                             measure);
    return plan_tuple(plan);
}

py::tuple plan_dense_points(const Contiguous<std::int64_t>& timestamps, const Contiguous<double>& values, int method,
                            std::uint64_t n_out) {
    if (method != 1 && method != 2) {
        throw std::invalid_argument("taverlin: a point count needs method vw or rdpn");
    }
    taverlin::DensePlan plan;
    {
        py::gil_scoped_release release;
        plan = taverlin::plan_dense_points(timestamps.data(), static_cast<std::size_t>(timestamps.size()),
                                           values.data(), static_cast<std::size_t>(values.size()),
                                           static_cast<taverlin::DenseMethod>(method), n_out);
    }
    return plan_tuple(plan);
}

}  // namespace

PYBIND11_MODULE(_core, m) {
    m.doc() = "The private engine of the taverlin package.";
    m.def("search", &search, py::arg("timestamps"), py::arg("values"), py::arg("method"), py::arg("max_error"));
    m.def("reconstruct", &reconstruct, py::arg("stream"), py::arg("timestamps"));
    m.def("plan_dense", &plan_dense, py::arg("timestamps"), py::arg("values"), py::arg("method"), py::arg("max_error"),
          py::arg("size"));
    m.def("plan_dense_points", &plan_dense_points, py::arg("timestamps"), py::arg("values"), py::arg("method"),
          py::arg("n_out"));
}
