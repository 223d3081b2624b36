/*
 * Prices neighbouring RDP and RDP-N candidates by their differences, on one grid laid over a whole
 * pool of points. A hold or a regrid measures each retained pair once and leaves an error and a
 * size per position, block maxima and running totals. A move to another tolerance then rewrites
 * the pairs around the points that change side, rescans the touched blocks and folds the maxima
 * into an outcome. The current tolerance is shared state: the search for the next retained point,
 * the grid test and the copying out of a candidate all read it, so they describe the latest move.
 */
#include "search/kept_set.h"

#include <cmath>

#include "base/cpu.h"
#include "base/large_buffer.h"
#include "base/range_maximum.h"
#include "tvln/error_measure.h"
#include "tvln/pipeline.h"
#include "tvln/quantise.h"
#include "tvln/stream.h"

namespace taverlin {
namespace {

// A retained pair of positions: the larger of the left point's own error
// and its segment's, and what the right point adds to the stream.
struct PairMeasure {
    double error;
    std::uint8_t size;
};

// Only the left point's own error is counted here. The right point's is counted by the pair that
// starts at it, and the last position, which starts none, gets its own error separately in
// take_grid().
TAVERLIN_ALWAYS_INLINE PairMeasure measure_pair(const SeriesView& series, const std::size_t* index, const double* line,
                                                const std::uint32_t* codes, std::size_t left, std::size_t right) {
    const std::size_t a = index[left];
    const std::size_t b = index[right];
    const double own = std::fabs(series.values[a] - line[left]);
    const double segment = segment_error(series, a, b, line[left], line[right]);
    return PairMeasure{segment > own ? segment : own,
                       static_cast<std::uint8_t>(
                           point_pair_size(codes[left], codes[right], series.timestamps[a], series.timestamps[b]))};
}

}  // namespace

bool KeptSet::hold(const SeriesView& series, const std::size_t* pool, const double* pool_reach, std::size_t positions,
                   double pool_threshold, double range, double epsilon, GridRule rule, double time_scale) {
    // Cleared first, so that every early return leaves the set holding nothing; take_grid() sets
    // it again once all measures are in place.
    held_ = false;
    // The negated comparisons also turn away a NaN range or tolerance.
    if (series.size < 3 || positions < 2 || !(range > 0.0) || positions > max_kept_count ||
        !(epsilon >= pool_threshold)) {
        return false;
    }
    series_ = series;
    rule_ = rule;
    time_scale_ = time_scale;
    range_ = range;
    pool_threshold_ = pool_threshold;
    index_ = pool;
    reach_ = pool_reach;
    positions_ = positions;

    std::vector<double>& values = error_;  // borrowed until the grid is formed
    resize_large(values, positions);
    double minimum = infinity;
    double maximum = -infinity;
    for (std::size_t p = 0; p < positions; ++p) {
        values[p] = series.values[index_[p]];
        minimum = values[p] < minimum ? values[p] : minimum;
        maximum = values[p] > maximum ? values[p] : maximum;
    }
    reach_at_min_ = -infinity;
    reach_at_max_ = -infinity;
    // Several positions may share an extreme value, and one of them retained is enough to span the
    // range, so the largest reach counts. With the minimum at reaches 0.3 and 0.9, a tolerance of
    // 0.5 still keeps the second point.
    for (std::size_t p = 0; p < positions; ++p) {
        if (values[p] == minimum && reach_[p] > reach_at_min_) {
            reach_at_min_ = reach_[p];
        }
        if (values[p] == maximum && reach_[p] > reach_at_max_) {
            reach_at_max_ = reach_[p];
        }
    }
    // Every value of the series lies in its range, so the positions' extremes
    // are the series' when they span it.
    if (!(maximum - minimum == range) || !(reach_at_min_ > epsilon && reach_at_max_ > epsilon)) {
        return false;
    }
    // Rounded up: 64 positions give (63 >> 6) + 1 = 1 block, 65 give 2.
    const std::size_t blocks = ((positions - 1) >> block_shift) + 1;
    double quant_tolerance = epsilon;
    epsilon_ = epsilon;
    if (rule == GridRule::deviation) {
        // The candidate's deviation first: it sets the grid.
        assign_large(deviation_, positions, -1.0);
        std::size_t previous = 0;
        // The first and last positions have a reach of +inf, so the first pair starts at 0 and the
        // last one is closed within the loop. The last position starts no segment and stays at -1.
        for (std::size_t p = 1; p < positions; ++p) {
            if (reach_[p] > epsilon) {
                deviation_[previous] = segment_deviation_between(previous, p);
                previous = p;
            }
        }
        deviation_block_max_.resize(blocks);
        for (std::size_t block = 0; block < blocks; ++block) {
            deviation_block_max_[block] = block_maximum(deviation_, block);
        }
        quant_tolerance = quantisation_tolerance(SimplifyMethod::RdpN, fold(deviation_block_max_), 0.0, time_scale);
    }
    return take_grid(quant_tolerance);
}

// The deviations are measured on the unquantised values, so they hold on any grid and only their
// maximum is needed to choose the new one. The tolerance stays that of the last move.
bool KeptSet::regrid() {
    if (!held_ || rule_ != GridRule::deviation) {
        return false;
    }
    // From here a failure gives the set up: its old grid is not restored.
    held_ = false;
    if (!spans_range()) {
        return false;
    }
    std::vector<double>& values = error_;  // borrowed until the grid is formed
    resize_large(values, positions_);
    for (std::size_t p = 0; p < positions_; ++p) {
        values[p] = series_.values[index_[p]];
    }
    return take_grid(quantisation_tolerance(SimplifyMethod::RdpN, fold(deviation_block_max_), 0.0, time_scale_));
}

// The pool is shared by pointer, not copied, so it must stay in place for both sets. The errors,
// sizes and grid are not taken over, because take_grid() forms them anew.
bool KeptSet::regrid_from(const KeptSet& moved) {
    held_ = false;
    if (!moved.held_ || moved.rule_ != GridRule::deviation) {
        return false;
    }
    series_ = moved.series_;
    pool_threshold_ = moved.pool_threshold_;
    range_ = moved.range_;
    index_ = moved.index_;
    reach_ = moved.reach_;
    positions_ = moved.positions_;
    rule_ = moved.rule_;
    time_scale_ = moved.time_scale_;
    epsilon_ = moved.epsilon_;
    reach_at_min_ = moved.reach_at_min_;
    reach_at_max_ = moved.reach_at_max_;
    deviation_.clear();
    reserve_large(deviation_, positions_);
    deviation_.insert(deviation_.end(), moved.deviation_.begin(), moved.deviation_.end());
    deviation_block_max_ = moved.deviation_block_max_;
    // Set only to pass the test at the start of regrid(), which clears it again until the new grid
    // is in place.
    held_ = true;
    return regrid();
}

// Expects the positions' unquantised values in error_ and overwrites them with errors once the
// grid is formed. The callers have already cleared held_, so a false return leaves nothing held.
bool KeptSet::take_grid(double quant_tolerance) {
    // The positions span what the candidate's points span: the same
    // smallest value, range and bits, so the codes of the candidate's grid.
    quantise_values(error_.data(), positions_, quant_tolerance, grid_);
    if (is_flat(static_cast<unsigned>(grid_.quant_bits), grid_.value_range) || !std::isfinite(grid_.quant_scale) ||
        !rebuilds_finite(grid_)) {
        return false;
    }
    const std::size_t positions = positions_;
    assign_large(error_, positions, -1.0);
    assign_large(pair_size_, positions, std::uint8_t{0});
    // set_error_pair for every retained pair, from locals: through the
    // members, each byte stored to pair_size_ (which may alias anything)
    // would reload them all.
    const SeriesView series = series_;
    const std::size_t* index = index_;
    const double* reach = reach_;
    const double epsilon = epsilon_;
    const double* line = grid_.dequantised.data();
    const std::uint32_t* codes = grid_.codes.data();
    double* error = error_.data();
    std::uint8_t* pair_size = pair_size_.data();
    // The running length starts with what the first point costs; each retained pair then adds the
    // cost of its right point.
    std::size_t size = stream_start_size(codes[0], series.timestamps[0]);
    std::size_t count = 1;
    std::size_t previous = 0;
    for (std::size_t p = 1; p < positions; ++p) {
        if (reach[p] > epsilon) {
            const PairMeasure pair = measure_pair(series, index, line, codes, previous, p);
            error[previous] = pair.error;
            pair_size[p] = pair.size;
            size += pair.size;
            previous = p;
            ++count;
        }
    }
    size_ = size;
    count_ = count;
    const std::size_t last = positions - 1;
    // The last point has no segment after it, and no pair counts its own error; without this line
    // an error there would go unseen.
    error_[last] = std::fabs(series_.values[index_[last]] - grid_.dequantised[last]);
    const std::size_t blocks = ((positions - 1) >> block_shift) + 1;
    block_max_.resize(blocks);
    for (std::size_t block = 0; block < blocks; ++block) {
        block_max_[block] = block_maximum(error_, block);
    }
    held_ = true;
    return true;
}

// Below the pool's threshold, retained points could be absent from the pool. With the deviation
// rule the bits depend on a deviation known only after the move, so that test is left to
// on_grid().
bool KeptSet::serves(double epsilon) const {
    if (!held_ || !(epsilon >= pool_threshold_)) {
        return false;
    }
    return rule_ == GridRule::deviation ||
           (reach_at_min_ > epsilon && reach_at_max_ > epsilon && quant_bits_for(range_, epsilon) == grid_.quant_bits);
}

// Reads the tolerance of the last move along with its outcome, so ask before moving again.
// Spanning the range fixes the grid's smallest value and range; equal bits then make it the same
// grid.
bool KeptSet::on_grid(const Outcome& moved) const {
    if (rule_ == GridRule::tolerance) {
        return true;
    }
    return reach_at_min_ > epsilon_ && reach_at_max_ > epsilon_ &&
           quant_bits_for(range_, quantisation_tolerance(SimplifyMethod::RdpN, moved.deviation, 0.0, time_scale_)) ==
               grid_.quant_bits;
}

void KeptSet::set_pair(std::size_t left, std::size_t right) {
    if (rule_ == GridRule::deviation) {
        deviation_[left] = segment_deviation_between(left, right);
    }
    set_error_pair(left, right);
}

// The error is stored at the left position but the size at the right one, so a new left neighbour
// replaces the old cost. If B enters between A and C, where C cost 5 bytes after A, B goes from 0
// to, say, 3 and C from 5 to 4: the total grows by 2.
void KeptSet::set_error_pair(std::size_t left, std::size_t right) {
    const PairMeasure pair = measure_pair(series_, index_, grid_.dequantised.data(), grid_.codes.data(), left, right);
    error_[left] = pair.error;
    size_ -= pair_size_[right];
    pair_size_[right] = pair.size;
    size_ += pair_size_[right];
}

// The last block may be short, so its end is the number of positions.
double KeptSet::block_maximum(const std::vector<double>& per_position, std::size_t block) {
    const std::size_t positions = per_position.size();
    const std::size_t begin = block << block_shift;
    const std::size_t end =
        positions - begin > (std::size_t{1} << block_shift) ? begin + (std::size_t{1} << block_shift) : positions;
    // Errors and deviations are magnitudes, -1 where no pair starts.
    return range_maximum(per_position.data(), begin, end);
}

// Starting at 0 also hides the -1 of blocks in which no pair starts.
double KeptSet::fold(const std::vector<double>& block_max) {
    // The measures' fold starts at 0; the maximum does not depend on the
    // order.
    double maximum = 0.0;
    for (const double block : block_max) {
        maximum = block > maximum ? block : maximum;
    }
    return maximum;
}

// Between the original values at both ends, so the result does not depend on the grid.
double KeptSet::segment_deviation_between(std::size_t left, std::size_t right) const {
    const std::size_t a = index_[left];
    const std::size_t b = index_[right];
    return segment_error(series_, a, b, series_.values[a], series_.values[b]);
}

// Between the rebuilt values at both ends, without the ends' own errors, which measure_pair()
// folds in.
double KeptSet::segment_error_between(std::size_t left, std::size_t right) const {
    const std::size_t a = index_[left];
    const std::size_t b = index_[right];
    const double* line = grid_.dequantised.data();
    return segment_error(series_, a, b, line[left], line[right]);
}

// There is no bounds test: the +inf reach of the last position ends the loop. The given position
// must therefore come before the last, and the tolerance must be finite.
std::size_t KeptSet::next_kept(std::size_t position) const {
    // The last position is always retained.
    std::size_t q = position + 1;
    while (!(reach_[q] > epsilon_)) {
        ++q;
    }
    return q;
}

// Compares with the latest block only, so a block can be listed twice. Removing positions 64 and
// 65 with 63 retained lists blocks 1, 0, 1; the repeat merely costs a second scan.
void KeptSet::mark(std::size_t position) {
    const std::size_t block = position >> block_shift;
    if (touched_.empty() || touched_.back() != block) {
        touched_.push_back(block);
    }
}

KeptSet::Outcome KeptSet::move_to(double epsilon, double bound) {
    const double before = epsilon_;
    // Set before the pass, because next_kept() must find neighbours in the new candidate.
    epsilon_ = epsilon;
    const double low = before < epsilon ? before : epsilon;
    const double high = before < epsilon ? epsilon : before;
    const std::size_t positions = positions_;
    const double* reach = reach_;
    constexpr std::size_t none = static_cast<std::size_t>(-1);
    touched_.clear();
    // The changes come in order, and so do the retained positions before
    // them: the last one found is where a search back can stop.
    std::size_t last_left = none;
    std::size_t last_changed = none;
    std::size_t left_of_last = 0;
    // Retained on one side of the move only.
    const auto changes = [&](std::size_t p) {
        // True for a reach in (low, high]. From 0.5 to 0.2, a reach of 0.5 changes side, since a
        // point is retained only strictly above the tolerance, while a reach of 0.2 does not.
        return static_cast<unsigned>(reach[p] > low) & static_cast<unsigned>(!(reach[p] > high));
    };
    const std::size_t last = positions - 1;
    for (std::size_t p = 1; p < last; ++p) {
        // Most positions stay on their side: a run of them is passed over
        // on one test, not on a branch each.
        if ((p & (change_run - 1)) == 0 && p + change_run <= last) {
            unsigned any = 0;
            for (std::size_t q = p; q < p + change_run; ++q) {
                any |= changes(q);
            }
            if (any == 0) {
                // The loop's own increment makes up the eighth step: from 8 to 15, then on to 16.
                p += change_run - 1;
                continue;
            }
        }
        if (changes(p) == 0) {
            continue;
        }
        // A move goes one way, so its changes are either all additions or all removals.
        const bool added = reach[p] > epsilon;
        std::size_t left = p - 1;
        while (!(reach[left] > epsilon)) {
            // Reached only when the last changed point was removed, as a retained one would have
            // ended the loop. Nothing between it and its left neighbour is retained, so that
            // neighbour serves here too, and a long run of removals is not walked again for each
            // point.
            if (left == last_changed) {
                left = left_of_last;
                break;
            }
            --left;
        }
        last_changed = p;
        left_of_last = left;
        if (added) {
            ++count_;
        } else {
            --count_;
            // The point starts no pair any more; a stale error would remain in its block's
            // maximum.
            error_[p] = -1.0;
            if (rule_ == GridRule::deviation) {
                deviation_[p] = -1.0;
            }
            size_ -= pair_size_[p];
            pair_size_[p] = 0;
            mark(p);
        }
        // Neighbouring changes can share a left point. Its pair already runs to the next point
        // retained after the move, so measuring it once is enough.
        if (left != last_left) {
            set_pair(left, next_kept(left));
            mark(left);
            last_left = left;
        }
        if (added) {
            set_pair(p, next_kept(p));
            mark(p);
            last_left = p;
        }
    }
    for (const std::size_t block : touched_) {
        block_max_[block] = block_maximum(error_, block);
    }
    if (rule_ == GridRule::deviation) {
        for (const std::size_t block : touched_) {
            deviation_block_max_[block] = block_maximum(deviation_, block);
        }
    }

    Outcome outcome;
    if (rule_ == GridRule::deviation) {
        outcome.deviation = fold(deviation_block_max_);
    }
    outcome.size = size_;
    outcome.count = count_;
    // Stands when nothing exceeds the bound, and also when only the last point's own error does,
    // as no segment starts there.
    outcome.stop_left = series_.size - 1;
    outcome.stop_right = series_.size - 1;
    // The measure's fold starts at 0; the maximum does not depend on the
    // order.
    double error = 0.0;
    std::size_t first_over = none;
    for (std::size_t block = 0; block < block_max_.size(); ++block) {
        error = block_max_[block] > error ? block_max_[block] : error;
        if (first_over == none && block_max_[block] > bound) {
            first_over = block;
        }
    }
    outcome.error = error;
    if (first_over != none) {
        // Positions outside the set hold -1, below every bound.
        std::size_t stop = first_over << block_shift;
        while (stop < positions && !(error_[stop] > bound)) {
            ++stop;
        }
        if (stop + 1 < positions) {
            const std::size_t right = next_kept(stop);
            outcome.stop_left = index_[stop];
            outcome.stop_right = index_[right];
            // May lie within the bound when it is the left point's own error that exceeds it.
            outcome.stop_segment = segment_error_between(stop, right);
        }
    }
    return outcome;
}

void KeptSet::fill(KeptPoints& kept, QuantisedValues& quantised) const {
    // One slot past the count: each position is written to the next free
    // slot, which only a retained one claims.
    resize_large(kept.indices, count_ + 1);
    resize_large(quantised.codes, count_ + 1);
    resize_large(quantised.dequantised, count_ + 1);
    std::size_t k = 0;
    // The test on k keeps the writes within the count_ + 1 slots. With positions 0 and 2 retained,
    // position 1 is written to slot 1 and then overwritten by position 2.
    for (std::size_t p = 0; p < positions_ && k <= count_; ++p) {
        kept.indices[k] = index_[p];
        quantised.codes[k] = grid_.codes[p];
        quantised.dequantised[k] = grid_.dequantised[p];
        k += static_cast<std::size_t>(reach_[p] > epsilon_);
    }
    resize_large(kept.indices, k);
    resize_large(quantised.codes, k);
    resize_large(quantised.dequantised, k);
    resize_large(kept.timestamps, k);
    resize_large(kept.values, k);
    for (std::size_t j = 0; j < k; ++j) {
        kept.timestamps[j] = series_.timestamps[kept.indices[j]];
        kept.values[j] = series_.values[kept.indices[j]];
    }
    // The grid's parameters are copied as they are: the candidate's own grid is the same when
    // serves() and on_grid() have accepted it.
    quantised.quant_bits = grid_.quant_bits;
    quantised.value_min = grid_.value_min;
    quantised.value_range = grid_.value_range;
    quantised.quant_scale = grid_.quant_scale;
}

}  // namespace taverlin
