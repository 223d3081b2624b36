#include "search/bound_search.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <utility>

#include "base/large_buffer.h"
#include "base/little_endian.h"
#include "base/range_maximum.h"
#include "search/kept_set.h"
#include "simplify/plane.h"
#include "simplify/rdp.h"
#include "simplify/reach_map.h"
#include "simplify/vw.h"
#include "tvln/error_measure.h"
#include "tvln/pipeline.h"
#include "tvln/quantise.h"
#include "tvln/stream.h"

namespace taverlin {
namespace {

// A lower bound on the error of a count-driven candidate whose largest
// deviation is `deviation`, when it lies far beyond `limit`; 0 otherwise.
// The grid's step never exceeds the deviation unless 32 bits cap it (below
// `finest_step`, the step of a 32-bit grid over the series), and each
// rebuilt value lies within half a step of its own, so the error is at least
// half the deviation, less a few roundings: beyond 2.5 times the limit the
// candidate misses it whatever its grid.
double least_error_from_half(double deviation, double limit, double finest_step) {
    return deviation > 2.5 * limit && deviation >= finest_step ? 0.5 * deviation : 0.0;
}

// One candidate stream before encoding: the points it keeps, their grid and
// the error it makes.
struct Candidate {
    KeptPoints kept;
    QuantisedValues quantised;
    // +inf when the grid cannot rebuild the values.
    double max_error = infinity;
};

// Builds candidates with the module's own steps after simplification, so
// that a candidate's bytes are those of the module's call.
class Candidates {
public:
    Candidates(const SeriesView& series, SimplifyMethod method, double value_range)
        : series_(series),
          method_(method),
          time_scale_(time_scale_for(value_range)),
          finest_step_(value_range / quant_numerator(32)) {}

    // The candidate keeping both ends and every interior point i for which
    // keep(i) holds; `epsilon` as the module's call would pass it. Its error
    // is exact unless it exceeds `stop_above`: then it is only known to.
    template <typename Keep>
    Candidate make(Keep keep, double epsilon, double stop_above = infinity) {
        const std::size_t n = series_.size;
        // Every index is written to the next free slot, which only a
        // retained point claims: no branch per point.
        // Sized on first use: RDP's search never needs it.
        resize_large(index_, n + 1);
        std::size_t* slot = index_.data();
        std::size_t k = 0;
        for (std::size_t i = 0; i < n; ++i) {
            slot[k] = i;
            k += static_cast<std::size_t>(i == 0 || i + 1 == n || keep(i));
        }
        Candidate candidate = std::move(spare_);
        if (k <= max_kept_count) {
            candidate.kept.indices.assign(slot, slot + k);
        }
        return build(std::move(candidate), k, epsilon, stop_above);
    }

    // The same for a method that knows which interior points can be kept at
    // all: `pool` (ascending) holds every interior point that may be kept,
    // and the pass runs over it rather than over the series, keeping pool[j]
    // where keep(j) holds.
    template <typename Keep>
    Candidate make_from(const std::size_t* pool, std::size_t pool_size, Keep keep, double epsilon,
                        double stop_above = infinity) {
        const std::size_t n = series_.size;
        // Straight into the candidate's own indices: a pool is not much
        // larger than the candidates drawn from it, so growing them back to
        // its size costs little, and the indices are not written twice.
        Candidate candidate = std::move(spare_);
        std::vector<std::size_t>& indices = candidate.kept.indices;
        resize_large(indices, pool_size + 2);
        std::size_t* slot = indices.data();
        slot[0] = 0;
        std::size_t k = 1;
        for (std::size_t j = 0; j < pool_size; ++j) {
            slot[k] = pool[j];
            k += static_cast<std::size_t>(keep(j));
        }
        if (n > 1) {
            slot[k++] = n - 1;
        }
        indices.resize(k);
        return build(std::move(candidate), k, epsilon, stop_above);
    }

    // Every point.
    Candidate make_all(double epsilon, double stop_above = infinity) {
        return make([](std::size_t) { return true; }, epsilon, stop_above);
    }

    // The points of `splits` whose reach (beside them in `reaches`) exceeds
    // `tolerance`.
    Candidate make_above(const std::vector<std::size_t>& splits, const std::vector<double>& reaches, double tolerance,
                         double epsilon, double stop_above = infinity) {
        const std::size_t n = series_.size;
        // A byte per point, read back a word at a time: the candidates keep
        // a fraction of the series, and words without a kept point cost one
        // test, where a write per point would touch eight bytes of every
        // point.
        const std::size_t words = n / 8 + 1;
        assign_large(split_mask_, words * 8, std::uint8_t{0});
        for (std::size_t k = 0; k < splits.size(); ++k) {
            split_mask_[splits[k]] = static_cast<std::uint8_t>(reaches[k] > tolerance);
        }
        split_mask_[0] = 1;
        split_mask_[n - 1] = 1;
        Candidate candidate = std::move(spare_);
        std::vector<std::size_t>& indices = candidate.kept.indices;
        indices.clear();
        reserve_large(indices, splits.size() + 2);
        for (std::size_t w = 0; w < words; ++w) {
            std::uint64_t word = get_le(split_mask_.data() + 8 * w, 8);
            while (word != 0) {
                // Each byte is 0 or 1: its lowest bit marks the point.
                indices.push_back(8 * w + static_cast<std::size_t>(__builtin_ctzll(word)) / 8);
                word &= word - 1;
            }
        }
        // Counted before the call: the candidate may be moved from first.
        const std::size_t k = indices.size();
        return build(std::move(candidate), k, epsilon, stop_above);
    }

    // Gives back a candidate that is no longer wanted: the next one is built
    // in its buffers.
    void recycle(Candidate&& candidate) { spare_ = std::move(candidate); }
    // The buffers of the last candidate given back, for one built elsewhere.
    Candidate spare() { return std::move(spare_); }

    // The segments of the last candidate measured, with the largest error
    // found between each two of its points (-1 where it stopped before).
    const SegmentMaxima& error_segments() const { return error_known_; }

    BoundSearchResult finish(const Candidate& candidate, bool met) const {
        if (candidate.kept.timestamps.empty()) {
            throw std::invalid_argument("taverlin: too many points to encode");
        }
        if (!rebuilds_finite(candidate.quantised)) {
            throw std::invalid_argument("taverlin: value range too large");
        }
        BoundSearchResult result;
        result.stream = encode_stream(method_, candidate.quantised, candidate.kept.timestamps, series_.size);
        result.stats = compression_stats(series_.size, candidate.quantised, result.stream.size(), candidate.max_error);
        result.met = met;
        return result;
    }

private:
    // The candidate of the `k` indices in `candidate`'s kept indices,
    // ascending and holding both ends.
    Candidate build(Candidate candidate, std::size_t k, double epsilon, double stop_above) {
        const std::size_t n = series_.size;
        candidate.max_error = infinity;
        // Nothing of the spare's grid may pass for this candidate's when it
        // is refused before quantisation.
        candidate.quantised.codes.clear();
        candidate.quantised.dequantised.clear();
        candidate.quantised.value_range = 0.0;
        KeptPoints& kept = candidate.kept;
        // Beyond what a stream can hold, the module's call fails: not a
        // candidate.
        if (k > max_kept_count) {
            kept.indices.clear();
            kept.timestamps.clear();
            kept.values.clear();
            return candidate;
        }
        const std::size_t* slot = kept.indices.data();
        resize_large(kept.timestamps, k);
        resize_large(kept.values, k);
        std::int64_t* timestamps = kept.timestamps.data();
        double* values = kept.values.data();
        for (std::size_t j = 0; j < k; ++j) {
            timestamps[j] = series_.timestamps[slot[j]];
            values[j] = series_.values[slot[j]];
        }
        double deviation = 0.0;
        if (method_ != SimplifyMethod::Rdp && k < n) {
            // The deviation need not be known in full where it already
            // shows the candidate missing the limit.
            deviation = max_deviation(series_, kept.indices, kept.values, 2.5 * stop_above, deviation_known_);
            const double least = least_error_from_half(deviation, stop_above, finest_step_);
            if (least > 0.0) {
                candidate.max_error = least;
                return candidate;
            }
        }
        const double tolerance = quantisation_tolerance(method_, deviation, epsilon, time_scale_);
        quantise_values(kept.values.data(), k, tolerance, candidate.quantised);
        if (rebuilds_finite(candidate.quantised)) {
            candidate.max_error =
                measure_max_error(series_, kept.indices, candidate.quantised.dequantised, stop_above, error_known_);
        } else {
            // What the last measure found is not this candidate's: the
            // search must not read it as such.
            error_known_ = SegmentMaxima{};
        }
        return candidate;
    }

    SeriesView series_;
    SimplifyMethod method_;
    double time_scale_;
    double finest_step_;  // the step of a 32-bit grid over the whole series
    std::vector<std::size_t> index_;  // one more than the series: the last write lands past the count
    KeepMask split_mask_;
    Candidate spare_;
    // The last candidate's segments: the next one, a neighbour in the
    // search, measures only the segments it does not share with it.
    SegmentMaxima deviation_known_;
    SegmentMaxima error_known_;
};

// The smallest stream among the candidates that meet the bound, with the
// parameter that gives it. Candidates are priced by their length alone; only
// the winner is written.
class Best {
public:
    explicit Best(SimplifyMethod method, std::size_t n_input) : method_(method), n_input_(n_input) {}

    // Keeps the candidate if it is the smallest so far; returns the one it
    // does not keep, for its buffers.
    Candidate offer(Candidate&& candidate, std::uint64_t n_out, double epsilon) {
        const std::size_t size = encoded_size(candidate.quantised, candidate.kept.timestamps);
        if (found_ && size >= size_) {
            return std::move(candidate);
        }
        found_ = true;
        size_ = size;
        std::swap(candidate_, candidate);
        n_out_ = n_out;
        epsilon_ = epsilon;
        built_ = true;
        return std::move(candidate);
    }

    // The same for a candidate known by the length of its stream alone; if
    // it is kept (true), it must be built (build()) before take().
    bool offer_size(std::size_t size, std::uint64_t n_out, double epsilon) {
        if (found_ && size >= size_) {
            return false;
        }
        found_ = true;
        size_ = size;
        n_out_ = n_out;
        epsilon_ = epsilon;
        built_ = false;
        return true;
    }

    bool found() const { return found_; }
    bool built() const { return built_; }
    double epsilon() const { return epsilon_; }

    // The candidate that offer_size() kept, built.
    void build(Candidate&& candidate) {
        candidate_ = std::move(candidate);
        built_ = true;
    }

    BoundSearchResult take() {
        BoundSearchResult result;
        result.stream = encode_stream(method_, candidate_.quantised, candidate_.kept.timestamps, n_input_);
        result.stats = compression_stats(n_input_, candidate_.quantised, result.stream.size(), candidate_.max_error);
        result.n_out = n_out_;
        result.epsilon = epsilon_;
        result.met = true;
        return result;
    }

private:
    SimplifyMethod method_;
    std::size_t n_input_;
    bool found_ = false;
    std::size_t size_ = 0;
    Candidate candidate_;
    std::uint64_t n_out_ = 0;
    double epsilon_ = 0.0;
    bool built_ = true;
};

// The search over a count-like position x in [first, last]: more points,
// less error. Bracketing uses the size of each probe's error, not just
// whether it meets the bound: the largest error of a simplification falls
// roughly as a power of the number of points kept, so a straight line
// through the last two failures on log-log axes predicts how far to jump.
// Narrowing is bisection (in log x while the bracket spans more than a
// factor of 2): the error is a maximum over the series and stays flat while
// the worst segment is untouched, so predictions from it mislead. What a
// method can say instead is how long a failure lasts: a probe may report
// that every position up to some higher one fails as well, and the search
// then never probes in between.
//
// Returns an x whose probe meets the bound, within 1/`search_precision` of
// the smallest such x when the error is monotone (a point more or less
// changes a stream by less than that, and every probe costs a pass over the
// series); `last` + 1 when not even `last` meets it. The error is not always
// monotone, so an exhaustive scan can find a smaller x.
constexpr std::size_t search_precision = 512;

// How far beyond the bound a count-driven method's bracket probe stops
// measuring, as a multiple of the bound.
constexpr double far_beyond = 4.0;

struct Probe {
    std::size_t x;
    double error;  // +inf when the candidate cannot be built
    bool at_least = false;  // the error is only known to reach that far
};

// What a probe at x tells: its error, and how far up from x the candidates
// are known to miss the bound without being built (x itself when nothing
// more is known).
struct Outcome {
    double error;
    std::size_t fails_through;
    // Where every part that fails at x is first bridged, when a method can
    // tell (0 otherwise): not a proof that the bound is met there, as the
    // parts between may fail anew, but a jump beyond it leaves behind
    // what the jump was for.
    std::size_t bridged_at = 0;
    // The error is only known to be at least `error`, which lies far beyond
    // the bound.
    bool at_least = false;
};

// Where the line through `a` and `b` on log(x + 1), log(error) axes meets
// `bound`; NaN when the two cannot place it (an error of 0 or +inf, or no
// fall between them). A lower bound at `b` places it short of the true one;
// find_smallest never passes one at `a` alone.
double crossing(const Probe& a, const Probe& b, double bound) {
    if (!(a.error > b.error && b.error > 0.0 && a.error < infinity)) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    const double ua = std::log(static_cast<double>(a.x) + 1.0);
    const double ub = std::log(static_cast<double>(b.x) + 1.0);
    const double fraction = (std::log(a.error) - std::log(bound)) / (std::log(a.error) - std::log(b.error));
    return std::exp(ua + fraction * (ub - ua)) - 1.0;
}

std::size_t clamp_position(double x, std::size_t low, std::size_t high) {
    if (!(x > static_cast<double>(low))) {
        return low;
    }
    if (!(x < static_cast<double>(high))) {
        return high;
    }
    return static_cast<std::size_t>(x);
}

// The next probe strictly between a failure and a success: the geometric
// mean while the bracket spans more than a factor of 2, the midpoint after.
std::size_t narrowing_probe(std::size_t failed, std::size_t met) {
    if (met / 2 > failed + 1) {
        const double geometric = std::sqrt((static_cast<double>(failed) + 1.0) * (static_cast<double>(met) + 1.0));
        return clamp_position(geometric - 1.0, failed + 1, met - 1);
    }
    return failed + (met - failed) / 2;
}

// How well a probe's error must be known.
enum class Accuracy : std::uint8_t {
    // Possibly only a value above the bound, when the error is: past the
    // bracket, a probe needs to know no more than whether it meets it.
    bound,
    // Exact, unless it lies far beyond the bound and the Outcome says so:
    // the bracket's slope.
    near,
    // Exact.
    full,
};

// `measure(x, accuracy)` returns the Outcome of the candidate at x.
template <typename Measure>
std::size_t find_smallest(std::size_t first, std::size_t last, double bound, Measure measure) {
    const Outcome start = measure(first, Accuracy::near);
    if (start.error <= bound) {
        return first;
    }
    // The last failure measured, which the slope follows, and the highest
    // position known to fail, which may lie beyond it.
    Probe failed{first, start.error, start.at_least};
    std::size_t floor = std::min(std::max(first, start.fails_through), last);
    std::size_t bridged_at = start.bridged_at;
    bool bridge_probed = false;
    // Bracket: double while there is no slope to follow, then extrapolate
    // from the last two failures, a little beyond the predicted crossing, at
    // most 4 times further. The cap is what the jumps cost: the dearest part
    // of a probe is the split tree's expansion down to its count, so the
    // first success should not land far beyond the answer, and the error
    // falls too unevenly (flat for long, then at once) for a long
    // extrapolation to be trusted. A jump that would reach `last` is not made:
    // `last` is taken to meet the bound until the bracket has narrowed down
    // to it, because probing it is the dearest probe there is (for RDP it
    // expands the whole split tree). No probe lands where a failure is
    // known to last, and none beyond where a method says the last failure's
    // failing parts are all bridged: near the answer the error is flat
    // until a last few parts are bridged, and an extrapolation from a flat
    // error lands far beyond them.
    Probe earlier{0, std::numeric_limits<double>::quiet_NaN()};
    Probe met{last, infinity};
    bool met_probed = false;
    while (floor != last) {
        const std::size_t high = failed.x < last / 4 ? 4 * failed.x + 4 : last;
        if (earlier.at_least && !failed.at_least) {
            // A slope from a lower bound would be too shallow and jump too
            // far: the earlier failure is measured in full, its count long
            // expanded.
            const Outcome again = measure(earlier.x, Accuracy::full);
            earlier = Probe{earlier.x, again.error, again.at_least};
        }
        const double predicted = crossing(earlier, failed, bound);
        std::size_t x = std::isnan(predicted) ? std::min(high, 2 * failed.x + 1)
                                              : clamp_position(predicted * 1.1 + 1.0, failed.x + 1, high);
        // Not beyond where the last failure's failing parts are all
        // bridged; only once in a row, so that failures that keep moving on
        // do not hold the jumps back.
        const bool to_bridge = !bridge_probed && bridged_at > failed.x && bridged_at < x;
        bridge_probed = to_bridge;
        if (to_bridge) {
            x = bridged_at;
        }
        x = std::min(std::max(x, floor + 1), last);
        if (x == last) {
            break;
        }
        const Outcome outcome = measure(x, Accuracy::near);
        if (outcome.error <= bound) {
            met = Probe{x, outcome.error};
            met_probed = true;
            break;
        }
        earlier = failed;
        failed = Probe{x, outcome.error, outcome.at_least};
        floor = std::min(std::max(x, outcome.fails_through), last);
        bridged_at = outcome.bridged_at;
    }
    if (floor == last) {
        return last + 1;
    }
    failed.x = floor;
    // Narrowing: bisection. A failure known to extend further moves the
    // floor there, and the next probe tries the first position past it,
    // where the failing part is first bridged; only once in a row, so that a
    // run of short extensions does not crawl.
    bool bridge = false;
    for (;;) {
        if (met.x - failed.x <= 1 || met.x - failed.x <= met.x / search_precision) {
            if (met_probed) {
                break;
            }
            // Narrowed down to `last`, which was never probed.
            if (!(measure(last, Accuracy::bound).error <= bound)) {
                return last + 1;
            }
            met_probed = true;
            break;
        }
        const bool bridging = bridge;
        bridge = false;
        const std::size_t x = bridging ? failed.x + 1 : narrowing_probe(failed.x, met.x);
        const Outcome outcome = measure(x, Accuracy::bound);
        if (outcome.error <= bound) {
            met = Probe{x, outcome.error};
            met_probed = true;
            continue;
        }
        failed = Probe{x, outcome.error};
        if (outcome.fails_through >= met.x && !met_probed) {
            return last + 1;
        }
        if (outcome.fails_through > x && outcome.fails_through < met.x) {
            failed.x = outcome.fails_through;
            bridge = !bridging;
        }
    }
    return met.x;
}

// The same search from the other end, for a method whose candidates cost
// more the fewer points they keep: `last` first, then downwards. Each jump
// follows the line through the last two successes on log-log axes to a
// little above the predicted crossing, at least a tenth and at most a
// factor of 16 lower (a quarter lower while there is no slope); `first` is
// taken to fail until the bracket has narrowed down to it. The narrowing is find_smallest's, so the probes lie
// between the lowest failure and the highest success.
template <typename Measure>
std::size_t find_smallest_from_above(std::size_t first, std::size_t last, double bound, Measure measure) {
    Probe met{last, measure(last, true)};
    if (!(met.error <= bound)) {
        return last + 1;
    }
    Probe later{0, std::numeric_limits<double>::quiet_NaN()};
    Probe failed{first, infinity};
    bool failed_probed = false;
    while (met.x != first) {
        const std::size_t high = met.x - met.x / 10 - 1;
        const std::size_t low = std::max(first, met.x / 16);
        const double predicted = crossing(met, later, bound);
        // Without a slope, a quarter fewer: the removal's depth is the cost
        // that matters when the answer keeps most points, and a second
        // success gives the slope.
        std::size_t x = std::isnan(predicted) ? met.x - met.x / 4 : clamp_position(predicted * 1.1 + 1.0, low, high);
        x = std::max(low, std::min(x, high));
        if (x <= first) {
            break;
        }
        const Probe next{x, measure(x, true)};
        if (!(next.error <= bound)) {
            failed = next;
            failed_probed = true;
            break;
        }
        later = met;
        met = next;
    }
    for (;;) {
        if (met.x - failed.x <= 1 || met.x - failed.x <= met.x / search_precision) {
            if (failed_probed || met.x == first) {
                break;
            }
            // Narrowed down to `first`, which was never probed.
            if (measure(first, false) <= bound) {
                return first;
            }
            break;
        }
        const std::size_t x = narrowing_probe(failed.x, met.x);
        const Probe next{x, measure(x, false)};
        if (next.error <= bound) {
            met = next;
        } else {
            failed = next;
            failed_probed = true;
        }
    }
    return met.x;
}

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

// The candidate at `epsilon` taken from `set` into `candidate`'s buffers, when
// the set holds it on its grid; false otherwise, `candidate` untouched.
bool take_from_set(KeptSet& set, double epsilon, double bound, Candidate& candidate) {
    if (!set.serves(epsilon)) {
        return false;
    }
    const KeptSet::Outcome moved = set.move_to(epsilon, bound);
    if (!set.on_grid(moved)) {
        return false;
    }
    set.fill(candidate.kept, candidate.quantised);
    candidate.max_error = moved.error;
    return true;
}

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

BoundSearchResult search_bound(const std::int64_t* timestamps, std::size_t timestamp_count, const double* values,
                               std::size_t value_count, SimplifyMethod method, double bound) {
    const double range = validate_series(timestamps, timestamp_count, values, value_count);
    const SeriesView series{timestamps, values, timestamp_count};
    switch (method) {
        case SimplifyMethod::Vw: return search_vw(series, range, bound);
        case SimplifyMethod::RdpN: return search_rdpn(series, range, bound);
        case SimplifyMethod::Rdp: break;
    }
    return RdpSearch(series, range, bound).run();
}

}  // namespace taverlin
