// VW's bound search: its candidates are prefixes of one removal order,
// searched from above. Apart because it shares nothing with the RDP searches
// but the candidates and the narrowing.
#include <algorithm>
#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

#include "search/candidate.h"
#include "search/method_searches.h"
#include "search/narrowing.h"
#include "simplify/plane.h"
#include "simplify/vw.h"
#include "tvln/error_measure.h"

namespace taverlin::search_detail {

// VW: the kept set for n_out = c + 2 is the two ends and the last c points
// removed. The removal runs only as far as the probes reach: down to a
// little below the answer, not down to two points, which is most of the
// work when the answer keeps many points.
BoundSearchResult search_vw(const SeriesView& series, double range, double bound) {
    const std::size_t n = series.size;
    Candidates candidates(series, SimplifyMethod::Vw, range);
    Best best(SimplifyMethod::Vw, n);
    VwRemovalOrder removal(series, time_scale_for(range));
    const std::size_t interior = n < 3 ? 0 : n - 2;
    // Each point's place in the removal order; points not yet removed rank
    // after every removed one.
    std::vector<std::size_t> rank(n, std::numeric_limits<std::size_t>::max());
    const auto measure = [&](std::size_t count, bool exact) {
        const std::size_t removed = interior - count;
        const std::size_t known = removal.order().size();
        if (removed > known) {
            const std::vector<std::size_t>& order = removal.extend_to(removed);
            for (std::size_t r = known; r < removed; ++r) {
                rank[order[r]] = r;
            }
        }
        Candidate candidate = candidates.make([&rank, removed](std::size_t i) { return rank[i] >= removed; }, 0.0,
                                              exact ? infinity : bound);
        const double error = candidate.max_error;
        if (error <= bound) {
            candidate = best.offer(std::move(candidate), count + 2, 0.0);
        }
        candidates.recycle(std::move(candidate));
        return error;
    };
    if (find_smallest_from_above(0, interior, bound, measure) <= interior) {
        return best.take();
    }
    BoundSearchResult finest = candidates.finish(candidates.make_all(0.0), false);
    finest.n_out = std::max<std::size_t>(n, 2);
    return finest;
}

}  // namespace taverlin::search_detail
