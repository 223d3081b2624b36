// RDP-N's bound search: counts map to tolerances of one split tree, probed
// through two kept sets whose grid follows each candidate's deviation.
// Apart from RDP's search, whose grid follows the tolerance instead.
#include <algorithm>
#include <array>
#include <cstddef>
#include <map>
#include <utility>
#include <vector>

#include "base/large_buffer.h"
#include "search/candidate.h"
#include "search/kept_set.h"
#include "search/method_searches.h"
#include "search/narrowing.h"
#include "simplify/rdp.h"
#include "simplify/reach_map.h"
#include "tvln/error_measure.h"
#include "tvln/pipeline.h"
#include "tvln/quantise.h"

namespace taverlin::search_detail {
namespace {

// How far beyond the bound a count-driven method's bracket probe stops
// measuring, as a multiple of the bound.
constexpr double far_beyond = 4.0;

// The expanded splits of an RDP-N tree in series order, between the two ends
// (with a reach of +inf): what a kept set reads. Rebuilt when the tree has
// expanded further.
class SplitPool {
public:
    explicit SplitPool(std::size_t n) : n_(n) {}

    // True when it changed.
    bool refresh(const ReachMap& tree) {
        if (built_ && !(tree.threshold() < threshold_)) {
            return false;
        }
        built_ = true;
        threshold_ = tree.threshold();
        // Scattered over the series and gathered in its order: a pass, not a
        // sort of every split. The scattered copy's storage serves every
        // refresh: its pages are mapped once.
        assign_large(reach_at_, n_, -1.0);
        const std::vector<std::size_t>& points = tree.expanded_points();
        const std::vector<double>& reaches = tree.expanded();
        for (std::size_t k = 0; k < points.size(); ++k) {
            reach_at_[points[k]] = reaches[k];
        }
        points_.clear();
        reaches_.clear();
        reserve_large(points_, points.size() + 2);
        reserve_large(reaches_, points.size() + 2);
        points_.push_back(0);
        reaches_.push_back(infinity);
        for (std::size_t i = 1; i + 1 < n_; ++i) {
            if (reach_at_[i] >= 0.0) {
                points_.push_back(i);
                reaches_.push_back(reach_at_[i]);
            }
        }
        points_.push_back(n_ - 1);
        reaches_.push_back(infinity);
        return true;
    }

    double threshold() const { return threshold_; }
    const std::size_t* points() const { return points_.data(); }
    const double* reaches() const { return reaches_.data(); }
    std::size_t positions() const { return points_.size(); }

private:
    std::size_t n_;
    bool built_ = false;
    double threshold_ = infinity;
    std::vector<std::size_t> points_;
    std::vector<double> reaches_;
    std::vector<double> reach_at_;
};

// The n_out from which RDP-N keeps the split of every failing segment that
// `for_each_failing(visit)` visits (as visit(left, right), by its ends);
// 0 when the tree cannot tell without expanding further.
template <typename ForEachFailing>
std::size_t bridging_count(const ReachMap& tree, ForEachFailing for_each_failing) {
    double lowest = infinity;
    bool known = true;
    for_each_failing([&](std::size_t left, std::size_t right) {
        const double reach = tree.split_reach(left, right);
        // At or below the threshold, splits of that reach may not be
        // scanned yet, and the count would be short.
        known = known && reach > tree.threshold();
        lowest = reach < lowest ? reach : lowest;
    });
    if (!known || lowest == infinity) {
        return 0;
    }
    return tree.count_at_least(lowest) + 2;
}

// The same for the segments of `kept` whose error, measured in full into
// `segments`, exceeds `bound`.
std::size_t bridging_count(const ReachMap& tree, const SegmentMaxima& segments, const std::vector<std::size_t>& kept,
                           double bound) {
    if (segments.kept.size() != kept.size() || segments.maximum.size() + 1 < kept.size()) {
        return 0;
    }
    return bridging_count(tree, [&](auto visit) {
        for (std::size_t j = 0; j + 1 < kept.size(); ++j) {
            if (segments.maximum[j] > bound) {
                visit(kept[j], kept[j + 1]);
            }
        }
    });
}

// The same for a kept set just moved to its candidate, on its grid.
std::size_t bridging_count(const ReachMap& tree, const KeptSet& set, double bound) {
    return bridging_count(tree, [&](auto visit) { set.failing_segments(bound, visit); });
}

}  // namespace

// RDP-N: every target's tolerance comes from one split tree, and many
// targets share one kept set. Past the bracket the probes close in on one
// count, and a kept set measures each by what it does not share with the
// last, while the candidate's deviation gives the set's grid; a probe off
// the grids of both sets is put on its own grid, which costs what building
// it would, unless its deviation already shows it failing on any grid.
BoundSearchResult search_rdpn(const SeriesView& series, double range, double bound) {
    const std::size_t n = series.size;
    Candidates candidates(series, SimplifyMethod::RdpN, range);
    if (n < 3) {
        // Every n_out keeps every point.
        const Candidate candidate = candidates.make_all(0.0);
        BoundSearchResult result = candidates.finish(candidate, candidate.max_error <= bound);
        result.n_out = 2;
        return result;
    }
    Best best(SimplifyMethod::RdpN, n);
    const double time_scale = time_scale_for(range);
    ReachMap tree(series, time_scale, ReachMap::PerSplit{rdpn_in_order_splits});
    SplitPool pool(n);
    // Two sets: near the answer the deviation often sits at a boundary of
    // the bits, and neighbouring counts alternate between two grids.
    std::array<KeptSet, 2> kept_sets;
    // A lower bound on the error of a candidate whose largest deviation is
    // `deviation`, moved to by `set`, whatever its grid; 0 when none is
    // known. When the kept points span the series' range, the grid's step
    // is known.
    const double finest_step = range / quant_numerator(32);
    const auto least_error = [&](double deviation, const KeptSet& set) {
        const double half = least_error_from_half(deviation, bound, finest_step);
        // A held set's grid spans the series' values.
        const double on_grid =
            set.spans_range() ? least_error_on_grid(deviation, set.value_min(), range, time_scale) : 0.0;
        return on_grid > half ? on_grid : half;
    };
    std::size_t last_used = 0;
    // A set that drops the series' extremes at one tolerance drops them at
    // every larger one: such tolerances are not tried again on one pool.
    double refused_from = infinity;
    double best_tolerance = 0.0;
    std::size_t best_set = 0;
    // The candidate at `tolerance` through a kept set, when it is on a set's
    // grid or can be held on its own; `used` is that set. `at_least` says
    // that the error given is only a lower bound, beyond the bound.
    const auto move = [&](double tolerance, KeptSet::Outcome& moved, std::size_t& used, bool& at_least) {
        at_least = false;
        if (pool.refresh(tree)) {
            for (KeptSet& set : kept_sets) {
                set.release();
            }
            refused_from = infinity;
        }
        std::array<bool, 2> moved_there{false, false};
        for (const std::size_t k : {last_used, 1 - last_used}) {
            if (kept_sets[k].serves(tolerance)) {
                moved = kept_sets[k].move_to(tolerance, bound);
                moved_there[k] = true;
                if (kept_sets[k].on_grid(moved)) {
                    used = last_used = k;
                    return true;
                }
            }
        }
        // Off both grids, but beyond the bound on any grid: no set need take
        // this one.
        if (moved_there[0] || moved_there[1]) {
            const double least = least_error(moved.deviation, kept_sets[moved_there[0] ? 0 : 1]);
            if (least > bound) {
                moved.error = least;
                at_least = true;
                return true;
            }
        }
        // Else the set used less lately takes this grid, keeping the
        // deviations of its move here or taking those of the other's, or is
        // held anew.
        used = last_used = 1 - last_used;
        KeptSet& set = kept_sets[used];
        if (!(tolerance < refused_from) ||
            !(moved_there[used] ? set.regrid()
              : moved_there[1 - used]
                  ? set.regrid_from(kept_sets[1 - used])
                  : set.hold(series, pool.points(), pool.reaches(), pool.positions(), pool.threshold(), range,
                             tolerance, KeptSet::GridRule::deviation, time_scale))) {
            refused_from = std::min(refused_from, tolerance);
            return false;
        }
        moved = set.move_to(tolerance, bound);
        return set.on_grid(moved);
    };
    // Keyed by tolerance: targets of one tolerance keep one set; -inf
    // stands for every point.
    std::map<double, double> exact_errors;
    // The error of the last bracket probe measured in full.
    double last_near_error = infinity;
    const auto measure = [&](std::size_t n_out, Accuracy accuracy) {
        const bool exact = accuracy != Accuracy::bound;
        const double tolerance = n_out >= n ? -infinity : rdpn_tolerance(tree, n_out, time_scale);
        const auto known = exact_errors.find(tolerance);
        if (known != exact_errors.end()) {
            return Outcome{known->second, n_out};
        }
        // Once a bracket probe failed by less than twice the bound, the next
        // ones are near the answer, where the narrowing will want a kept
        // set: they are measured through one, which costs what a build
        // would and leaves the set for the narrowing.
        const bool through_set = !exact || (accuracy == Accuracy::near && last_near_error <= 2.0 * bound);
        KeptSet::Outcome moved;
        std::size_t used = 0;
        bool at_least = false;
        if (through_set && n_out < n && move(tolerance, moved, used, at_least)) {
            const bool met = moved.error <= bound;
            std::size_t bridged_at = 0;
            if (met) {
                if (best.offer_size(moved.size, n_out, 0.0)) {
                    best_tolerance = tolerance;
                    best_set = used;
                }
                exact_errors.emplace(tolerance, moved.error);
            } else if (exact && !at_least) {
                exact_errors.emplace(tolerance, moved.error);
                last_near_error = moved.error;
                bridged_at = bridging_count(tree, kept_sets[used], bound);
            }
            return Outcome{moved.error, n_out, bridged_at, exact && at_least};
        }
        // Far beyond the bound, a lower bound serves the bracket as well,
        // and each measure, two passes over the series, stops early.
        const double stop_above = accuracy == Accuracy::full   ? infinity
                                  : accuracy == Accuracy::near ? far_beyond * bound
                                                               : bound;
        Candidate candidate =
            n_out >= n ? candidates.make_all(0.0, stop_above)
                       : candidates.make_above(tree.expanded_points(), tree.expanded(), tolerance, 0.0, stop_above);
        const double error = candidate.max_error;
        const bool in_full = !(error > stop_above);
        std::size_t bridged_at = 0;
        if (error <= bound) {
            candidate = best.offer(std::move(candidate), n_out, 0.0);
        } else if (exact && in_full) {
            bridged_at = bridging_count(tree, candidates.error_segments(), candidate.kept.indices, bound);
        }
        candidates.recycle(std::move(candidate));
        if ((exact && in_full) || error <= bound) {
            exact_errors.emplace(tolerance, error);
        }
        if (exact && in_full) {
            last_near_error = error;
        }
        return Outcome{error, n_out, bridged_at, !in_full};
    };
    if (find_smallest(2, n, bound, measure) <= n) {
        if (!best.built()) {
            // Found on the set's grid: built from the set where it still
            // holds that grid, else in full.
            Candidate candidate = candidates.spare();
            if (!take_from_set(kept_sets[best_set], best_tolerance, bound, candidate)) {
                candidates.recycle(std::move(candidate));
                candidate = candidates.make_above(tree.expanded_points(), tree.expanded(), best_tolerance, 0.0);
            }
            best.build(std::move(candidate));
        }
        return best.take();
    }
    BoundSearchResult finest = candidates.finish(candidates.make_all(0.0), false);
    finest.n_out = n;
    return finest;
}

}  // namespace taverlin::search_detail
