// The searches search_bound dispatches to, one per method and each in a file
// of its own: they share the candidates and the narrowing, and nothing else.
#pragma once

#include "base/types.h"
#include "search/bound_search.h"

namespace taverlin::search_detail {

// Each takes a series that search_bound has validated, with the range of its
// values, and returns what search_bound does for its method.
BoundSearchResult search_vw(const SeriesView& series, double range, double bound);
BoundSearchResult search_rdpn(const SeriesView& series, double range, double bound);
BoundSearchResult search_rdp(const SeriesView& series, double range, double bound);

}  // namespace taverlin::search_detail
