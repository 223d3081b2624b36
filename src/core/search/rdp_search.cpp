// RDP's bound search: the fewest points that meet the bound on their finest
// grid, then the coarsest grid that still does, with the failures a measured
// candidate proves. Apart from RDP-N's search, whose grid follows the
// deviation rather than the tolerance.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "base/large_buffer.h"
#include "base/range_maximum.h"
#include "search/candidate.h"
#include "search/kept_set.h"
#include "search/method_searches.h"
#include "search/narrowing.h"
#include "simplify/reach_map.h"
#include "tvln/error_measure.h"
#include "tvln/pipeline.h"
#include "tvln/quantise.h"

namespace taverlin::search_detail {
namespace {

// The largest tolerance in [low, high] whose grid has at least `bits` bits
// for `value_range`, given that `low` has. The bit count never grows with
// the tolerance, and non-negative doubles order like their bit patterns.
double largest_tolerance_with_bits(double value_range, int bits, double low, double high) {
    if (quant_bits_for(value_range, high) >= bits) {
        return high;
    }
    std::uint64_t below = 0;
    std::uint64_t above = 0;
    std::memcpy(&below, &low, sizeof below);
    std::memcpy(&above, &high, sizeof above);
    // Invariant: `below` has enough bits, `above` too few.
    while (above - below > 1) {
        const std::uint64_t mid = below + (above - below) / 2;
        double tolerance = 0.0;
        std::memcpy(&tolerance, &mid, sizeof tolerance);
        if (quant_bits_for(value_range, tolerance) >= bits) {
            below = mid;
        } else {
            above = mid;
        }
    }
    double tolerance = 0.0;
    std::memcpy(&tolerance, &below, sizeof tolerance);
    return tolerance;
}

// The points between a series' two ends.
std::size_t interior_count(std::size_t n) {
    return n < 2 ? 0 : n - 2;
}

// A pool of more than one point in this many makes RDP's candidates dense.
constexpr std::size_t dense_pool_share = 4;

// Below one split in this many interior points, RDP's search sorts the
// splits into its pool rather than passing over the series.
constexpr std::size_t sorted_pool_share = 64;

// RDP: a candidate is a kept set, the points whose reach exceeds the
// tolerance, and a grid, whose bits the tolerance sets within the range of
// tolerances that keep that set. The search finds the fewest points that
// meet the bound on their finest grid, then the coarsest grid that still
// meets it.
class RdpSearch {
public:
    RdpSearch(const SeriesView& series, double range, double bound)
        : series_(series),
          bound_(bound),
          range_(range),
          candidates_(series, SimplifyMethod::Rdp, range),
          best_(SimplifyMethod::Rdp, series.size),
          reaches_(series, time_scale_for(range), interior_count(series.size) / sorted_pool_share) {}

    BoundSearchResult run() {
        const std::size_t interior = interior_count(series_.size);
        // Each failure is measured in full: it also tells how far up the
        // counts fail.
        const auto measure = [this](std::size_t count, Accuracy accuracy) {
            return finest_error(reaches_.tolerance_for(count), count, accuracy != Accuracy::bound);
        };
        const std::size_t x = find_smallest(0, interior, bound_, measure);
        if (x > interior) {
            const double epsilon = reaches_.tolerance_for(interior);
            BoundSearchResult result = candidates_.finish(make(epsilon, infinity), false);
            result.epsilon = epsilon;
            return result;
        }
        const double finest = reaches_.tolerance_for(x);
        // Priced here if it was found to meet the bound off a grid; known
        // otherwise.
        finest_error(finest, x, true);
        coarsen(finest);
        if (!best_.built()) {
            best_.build(build_best());
        }
        return best_.take();
    }

private:
    // Only expanded splits have a reach above the threshold, and the probes
    // after the bracket rarely expand further: their passes run over the
    // splits alone.
    void refresh_pool(double epsilon) {
        const std::vector<double>& reach = reaches_.reaches();
        if (!(epsilon >= pool_threshold_)) {
            pool_threshold_ = reaches_.threshold();
            // Every point is written to the next free slot, which only a
            // split above the threshold claims: no branch per point, which
            // would be mispredicted as often as splits and other points mix.
            // The storage is not cleared first: the pages past the
            // largest pool are never touched.
            const std::size_t interior = interior_count(series_.size);
            if (!pool_) {
                pool_.reset(new std::size_t[interior + 3]);
                pool_reach_.reset(new double[interior + 3]);
                advise_huge_pages(pool_.get(), (interior + 3) * sizeof(std::size_t));
                advise_huge_pages(pool_reach_.get(), (interior + 3) * sizeof(double));
            }
            // A kept set reads the pool in place, and one refused on the old
            // pool may be held on the new one.
            kept_set_.release();
            refused_from_ = infinity;
            pool_[0] = 0;
            pool_reach_[0] = infinity;
            std::size_t* slot = pool_.get() + 1;
            double* slot_reach = pool_reach_.get() + 1;
            const std::vector<std::size_t>& splits = reaches_.expanded_points();
            if (!splits.empty() && splits.size() == reaches_.expanded().size()) {
                // A pool of few splits: sorting them beats a pass over the
                // series.
                std::copy(splits.begin(), splits.end(), slot);
                std::sort(slot, slot + splits.size());
                for (std::size_t j = 0; j < splits.size(); ++j) {
                    slot_reach[j] = reach[slot[j]];
                }
                pool_size_ = splits.size();
            } else {
                std::size_t count = 0;
                for (std::size_t i = 1; i <= interior; ++i) {
                    slot[count] = i;
                    slot_reach[count] = reach[i];
                    count += static_cast<std::size_t>(reach[i] > pool_threshold_);
                }
                pool_size_ = count;
            }
            slot[pool_size_] = series_.size - 1;
            slot_reach[pool_size_] = infinity;
        }
    }

    Candidate make(double epsilon, double stop_above) {
        refresh_pool(epsilon);
        // The reaches side by side with their points, not gathered from the
        // whole series' map.
        const double* pool_reach = pool_reach_.get() + 1;
        return candidates_.make_from(
            pool_.get() + 1, pool_size_, [pool_reach, epsilon](std::size_t j) { return pool_reach[j] > epsilon; },
            epsilon, stop_above);
    }

    // The candidate at `count`, `epsilon` being its tolerance.
    Outcome finest_error(double epsilon, std::size_t count, bool exact) {
        const auto known = measured_.find(epsilon);
        if (known != measured_.end()) {
            return Outcome{known->second.error, std::max(count, known->second.fails_through)};
        }
        refresh_pool(epsilon);
        bool settled = false;
        if (!exact) {
            const int bits = quant_bits_for(range_, epsilon);
            settled = bits == last_bits_;
            last_bits_ = bits;
        }
        if (kept_set_.serves(epsilon)) {
            return moved_error(epsilon, count, exact);
        }
        Outcome bounded{};
        if (!exact && off_grid_error(epsilon, count, bounded)) {
            return bounded;
        }
        if ((settled || dense()) && hold_kept_set(epsilon)) {
            return moved_error(epsilon, count, exact);
        }
        Candidate candidate = make(epsilon, exact ? infinity : bound_);
        const double error = candidate.max_error;
        const double range = candidate.quantised.value_range;
        const bool met = error <= bound_;
        const std::size_t fails_through = met ? count : std::max(count, blocked_through(candidate, epsilon));
        if (met) {
            candidate = best_.offer(std::move(candidate), 0, epsilon);
        }
        candidates_.recycle(std::move(candidate));
        if (exact || met) {
            measured_.emplace(epsilon, Measured{error, range, fails_through});
        }
        return Outcome{error, fails_through};
    }

    // Past the bracket, the probes close in on one count and soon share a
    // grid: a kept set measures each by what it does not share with the
    // last. Holding one measures every segment, as a probe that stops at
    // the bound does not, and a grid of other bits changes every code. Where
    // the candidates keep most of the series, building one costs about as
    // much, and a set is held for every grid; elsewhere once two probes in a
    // row share their bits.
    bool dense() const { return pool_size_ > series_.size / dense_pool_share; }

    // Holds the kept set at `epsilon`, whose pool is current.
    bool hold_kept_set(double epsilon) {
        // A set that drops the series' extremes at one tolerance drops them
        // at every larger one: such tolerances are not tried again.
        if (epsilon >= refused_from_) {
            return false;
        }
        // A grid from another smallest value could not tell how long a
        // failure lasts, as a built candidate's could not.
        if (!kept_set_.hold(series_, pool_.get(), pool_reach_.get(), pool_size_ + 2, pool_threshold_, range_,
                            epsilon) ||
            kept_set_.value_min() != series_min()) {
            kept_set_.release();
            refused_from_ = epsilon;
            return false;
        }
        return true;
    }

    // finest_error() for a candidate on the kept set's grid, built only if
    // it wins.
    Outcome moved_error(double epsilon, std::size_t count, bool exact) {
        const KeptSet::Outcome moved = kept_set_.move_to(epsilon, bound_);
        const bool met = moved.error <= bound_;
        std::size_t fails_through = count;
        if (met) {
            best_.offer_size(moved.size, 0, epsilon);
        } else {
            // What a built candidate's measure would leave: every failing
            // segment of an exact one, the one it stopped at otherwise. The
            // grid spans the series' range, so the block holds as for a
            // built candidate.
            double lowest = infinity;
            if (exact) {
                kept_set_.failing_segments(bound_, [&](std::size_t left, std::size_t right) {
                    const double split = split_reach(left, right);
                    lowest = split < lowest ? split : lowest;
                });
            } else if (moved.stop_segment > bound_) {
                lowest = split_reach(moved.stop_left, moved.stop_right);
            }
            fails_through = std::max(count, blocked_after(lowest, epsilon, kept_set_.quant_bits()));
        }
        if (exact || met) {
            measured_.emplace(epsilon, Measured{moved.error, range_, fails_through});
        }
        return Outcome{moved.error, fails_through};
    }

    // A probe off the kept set's grid, answered from the set moved there on
    // its own grid when that decides it: the candidate's error differs from
    // the moved set's by at most the grids' allowance. Narrowing probes
    // cross many grids, and a hold on each measures every segment anew.
    // A candidate found to meet the bound so is not priced; run() measures
    // the one it settles on. False, the set moved but nothing decided,
    // where the allowance is too wide or the candidate does not span the
    // series' range (its grid would then start elsewhere).
    bool off_grid_error(double epsilon, std::size_t count, Outcome& outcome) {
        if (!kept_set_.held()) {
            return false;
        }
        const KeptSet::Outcome moved = kept_set_.move_to(epsilon, bound_);
        if (!kept_set_.spans_range()) {
            return false;
        }
        const int bits = quant_bits_for(range_, epsilon);
        const double allowance = grid_change_allowance(kept_set_.quant_bits(), bits, series_min(), range_);
        if (moved.error + allowance <= bound_) {
            outcome = Outcome{moved.error, count};
            return true;
        }
        if (!(moved.error - allowance > bound_)) {
            return false;
        }
        // The stop segment fails on the candidate's grid too when it fails
        // by more than the allowance here, and blocks as a built
        // candidate's would.
        double lowest = infinity;
        if (moved.stop_segment - allowance > bound_) {
            lowest = split_reach(moved.stop_left, moved.stop_right);
        }
        outcome = Outcome{moved.error, std::max(count, blocked_after(lowest, epsilon, bits))};
        return true;
    }

    // The smallest candidate, found on the kept set's grid.
    Candidate build_best() {
        const double epsilon = best_.epsilon();
        Candidate candidate = candidates_.spare();
        if (take_from_set(kept_set_, epsilon, bound_, candidate)) {
            return candidate;
        }
        candidates_.recycle(std::move(candidate));
        return make(epsilon, infinity);
    }

    // The largest count whose candidate is known to miss the bound because
    // `candidate`, just measured, does; 0 when nothing is known.
    //
    // A segment between two kept points that strays beyond the bound strays
    // as far in every candidate that keeps both ends, keeps nothing between
    // them and rebuilds the two on the same grid. The kept sets grow with
    // the count, and the first point kept between the two is the split of
    // the segment, whose reach is the largest there. So every count with a
    // tolerance at or above that reach fails too, as long as the grid stays:
    // its range, once the kept points span the series, and its bits, which
    // the tolerance sets and which shrink as it grows.
    std::size_t blocked_through(const Candidate& candidate, double epsilon) {
        const QuantisedValues& grid = candidate.quantised;
        if (grid.codes.empty() || !(candidate.max_error > bound_) || grid.value_range != range_ ||
            grid.value_min != series_min()) {
            return 0;
        }
        const SegmentMaxima& segments = candidates_.error_segments();
        const std::vector<std::size_t>& kept = candidate.kept.indices;
        // Every failing segment blocks until its own split is kept: the one
        // with the lowest reach blocks longest.
        double lowest = infinity;
        const auto block = [&](std::size_t j) {
            const double split = split_reach(kept[j], kept[j + 1]);
            lowest = split < lowest ? split : lowest;
        };
        if (segments.kept.size() == kept.size()) {
            for (std::size_t j = 0; j + 1 < kept.size(); ++j) {
                if (segments.maximum[j] > bound_) {
                    block(j);
                }
            }
        } else if (segments.kept.empty() && segments.stopped_maximum > bound_) {
            // A measure that recorded no maxima says only where it stopped,
            // which its segment or the point before it may have caused.
            block(segments.stopped_at);
        }
        return blocked_after(lowest, epsilon, grid.quant_bits);
    }

    // The same from the lowest split reach among the failing segments of a
    // candidate at `epsilon` whose grid spans the series' range with
    // `quant_bits` bits.
    std::size_t blocked_after(double lowest, double epsilon, int quant_bits) const {
        if (!(lowest >= 0.0)) {
            return 0;
        }
        // Where the bits would grow before the split is kept, the grid
        // changes first: the block holds down to the smallest tolerance that
        // keeps them.
        if (quant_bits_for(range_, lowest) != quant_bits) {
            if (!(epsilon > lowest) || quant_bits_for(range_, epsilon) != quant_bits) {
                return 0;
            }
            const double finer = largest_tolerance_with_bits(range_, quant_bits + 1, lowest, epsilon);
            lowest = std::nextafter(finer, infinity);
        }
        const std::size_t bridged = reaches_.count_at_least(lowest);
        return bridged > 0 ? bridged - 1 : 0;
    }

    // The largest reach strictly between two points: the split of the
    // segment between them (-1 when it holds no point). A candidate of few
    // points fails on segments that span most of the series, hence the
    // lanes. Reaches are distances, or -1 where a point was not scanned.
    double split_reach(std::size_t left, std::size_t right) const {
        return range_maximum(reaches_.reaches().data(), left + 1, right);
    }

    double series_min() {
        if (std::isnan(series_min_)) {
            series_min_ = *std::min_element(series_.values, series_.values + series_.size);
        }
        return series_min_;
    }

    // Fewer bits for the chosen set: the coarsest grid its tolerances allow
    // (up to just below the smallest reach it keeps) that still meets the
    // bound (the finest one does).
    void coarsen(double finest) {
        const double range = measured_.at(finest).range;
        // A flat grid has one bit whatever the tolerance.
        if (!(range > 0.0)) {
            return;
        }
        double smallest_kept = infinity;
        for (const double reach : reaches_.expanded()) {
            smallest_kept = reach > finest && reach < smallest_kept ? reach : smallest_kept;
        }
        const double coarsest = smallest_kept < infinity ? std::nextafter(smallest_kept, 0.0) : infinity;
        int fewest = quant_bits_for(range, coarsest);
        int most = quant_bits_for(range, finest);
        while (fewest < most) {
            const int bits = fewest + (most - fewest) / 2;
            const double epsilon = largest_tolerance_with_bits(range, bits, finest, coarsest);
            Candidate candidate = make(epsilon, bound_);
            if (candidate.max_error <= bound_) {
                candidate = best_.offer(std::move(candidate), 0, epsilon);
                most = bits;
            } else {
                fewest = bits + 1;
            }
            candidates_.recycle(std::move(candidate));
        }
    }

    struct Measured {
        double error;
        double range;  // of the kept values
        std::size_t fails_through;
    };

    SeriesView series_;
    double bound_;
    double range_;  // of the series' values
    double series_min_ = std::numeric_limits<double>::quiet_NaN();
    Candidates candidates_;
    Best best_;
    ReachMap reaches_;
    // The interior points whose reach exceeds pool_threshold_, ascending,
    // after the first point and before the last (whose reaches are +inf):
    // pool_size_ points between two ends. The interior's slots hold one
    // more: the last write of a rebuild lands past the count.
    std::unique_ptr<std::size_t[]> pool_;
    std::unique_ptr<double[]> pool_reach_;
    std::size_t pool_size_ = 0;
    double pool_threshold_ = infinity;
    std::map<double, Measured> measured_;
    KeptSet kept_set_;
    int last_bits_ = 0;  // of the last probe that may stop at the bound
    // The smallest tolerance at which the kept set was refused on this pool.
    double refused_from_ = infinity;
};

}  // namespace

BoundSearchResult search_rdp(const SeriesView& series, double range, double bound) {
    return RdpSearch(series, range, bound).run();
}

}  // namespace taverlin::search_detail
