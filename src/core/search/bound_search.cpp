// The entry: the series is validated once here, and each method's search
// lives in a file of its own (method_searches.h).
#include "search/bound_search.h"

#include "search/method_searches.h"
#include "tvln/pipeline.h"

namespace taverlin {

BoundSearchResult search_bound(const std::int64_t* timestamps, std::size_t timestamp_count, const double* values,
                               std::size_t value_count, SimplifyMethod method, double bound) {
    const double range = validate_series(timestamps, timestamp_count, values, value_count);
    const SeriesView series{timestamps, values, timestamp_count};
    switch (method) {
        case SimplifyMethod::Vw: return search_detail::search_vw(series, range, bound);
        case SimplifyMethod::RdpN: return search_detail::search_rdpn(series, range, bound);
        case SimplifyMethod::Rdp: break;
    }
    return search_detail::search_rdp(series, range, bound);
}

}  // namespace taverlin
