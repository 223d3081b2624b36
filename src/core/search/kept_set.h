// RDP's candidates between two tolerances differ only in the points whose
// reach lies between them, and on one grid every other point keeps its code
// and its rebuilt value. A kept set held point by point measures and sizes
// the next candidate by its differences: each changed segment with the
// measure's own arithmetic and each changed pair of points with the stream's
// own varint lengths, so it gives a full build's error and length bit for
// bit, at the cost of the changes and a scan of the reaches.
//
// RDP-N keeps the same sets (its tolerance search ends at a tolerance), but
// its grid follows the candidate's largest deviation rather than the
// tolerance: the set then also holds each segment's deviation, and tells
// after a move whether the candidate is on its grid.
//
// The set is RDP's, but it lives with the searches, its only callers: it
// prices a candidate with the module's grid and varints (tvln/), which the
// simplifiers below that layer cannot use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/types.h"
#include "tvln/pipeline.h"

namespace taverlin {

class KeptSet {
public:
    // A tolerance's candidate: the error the module's call would report for
    // it, the length of its stream and how many points it keeps.
    struct Outcome {
        double error = 0.0;
        std::size_t size = 0;
        std::size_t count = 0;
        // The first retained point, in order, whose own error or whose
        // segment's to the next retained point exceeds the bound (where the
        // measure with that bound stops), and that next point; the error of
        // the segment between them alone. -1 when there is no such segment.
        std::size_t stop_left = 0;
        std::size_t stop_right = 0;
        double stop_segment = -1.0;
        // With the deviation rule: the candidate's largest deviation, as the
        // pipeline measures it on the unquantised values.
        double deviation = 0.0;
    };

    // How the candidates' grid follows them: RDP's bits from the tolerance,
    // or RDP-N's from the largest deviation (the pipeline's quantisation
    // tolerance for it, on a series of that time scale).
    enum class GridRule { tolerance, deviation };

    // Holds the candidates of `series` (>= 3 points, its values spanning
    // `range`) whose retained points are those of the `positions` points of
    // `pool` with a reach in `pool_reach` above the tolerance, on the grid of
    // the candidate at `epsilon` >= pool_threshold. The pool is ascending,
    // from the series' first point to its last, both with a reach of +inf,
    // and holds every point whose reach exceeds `pool_threshold`; it is read
    // in place, and must stay as it is until release(). That
    // candidate must keep points at the series' smallest and largest values:
    // then its grid spans the series' range, and so does that of every
    // candidate that does too, with the same bits if its tolerance gives as
    // many. False, holding nothing, when it does not, when the grid is flat
    // or cannot rebuild every value finitely, or when the pool holds more
    // points than a stream can.
    bool hold(const SeriesView& series, const std::size_t* pool, const double* pool_reach, std::size_t positions,
              double pool_threshold, double range, double epsilon, GridRule rule = GridRule::tolerance,
              double time_scale = 0.0);

    // Whether the candidate at `epsilon` is one of those held (above); with
    // the deviation rule, whether the set can move there, and on_grid()
    // tells after the move whether the candidate is held.
    bool serves(double epsilon) const;
    bool on_grid(const Outcome& moved) const;

    // With the deviation rule, after a move to a candidate off the set's
    // grid: puts the set on that candidate's grid, the segments' deviations
    // kept, which costs a hold less its deviation pass. False, holding
    // nothing, where a hold there would be. move_to() at the same tolerance
    // then tells what the candidate comes to.
    bool regrid();
    // The same for a set that holds nothing or another grid, from `moved`,
    // which was just moved to a candidate off its grid: this set then holds
    // that candidate on its own grid and `moved` stays on its own, which
    // costs a hold less its deviation pass.
    bool regrid_from(const KeptSet& moved);

    // Moves the held set to `epsilon` (which serves() must accept) and tells
    // what its candidate comes to, with the stop for `bound`. With the
    // tolerance rule, any `epsilon` >= the pool's threshold will do: off the
    // grid, the outcome is that of the candidate's points on the set's grid,
    // which grid_change_allowance() relates to the candidate's own.
    Outcome move_to(double epsilon, double bound);

    // Calls visit(left, right) with the two points of every segment of the
    // candidate last moved to whose own error (not its ends') exceeds
    // `bound`, in order.
    template <typename Visit>
    void failing_segments(double bound, Visit visit) const {
        for (std::size_t p = 0; p + 1 < positions_; ++p) {
            if ((p & block_mask) == 0 && !(block_max_[p >> block_shift] > bound)) {
                p += block_mask;
                continue;
            }
            if (error_[p] > bound) {
                const std::size_t right = next_kept(p);
                if (segment_error_between(p, right) > bound) {
                    visit(index_[p], index_[right]);
                }
            }
        }
    }

    // The points and grid of the candidate last moved to, as the module's
    // steps would give them.
    void fill(KeptPoints& kept, QuantisedValues& quantised) const;

    void release() { held_ = false; }
    bool held() const { return held_; }
    // Whether the candidate last moved to keeps points at the series'
    // smallest and largest values.
    bool spans_range() const { return reach_at_min_ > epsilon_ && reach_at_max_ > epsilon_; }
    int quant_bits() const { return grid_.quant_bits; }
    double value_min() const { return grid_.value_min; }

private:
    // Positions per block of error maxima (a power of two): a move rescans
    // the blocks it changed and then only the blocks' maxima.
    static constexpr unsigned block_shift = 6;
    static constexpr std::size_t block_mask = (std::size_t{1} << block_shift) - 1;
    // Positions a move passes over at once where none changes side (a power
    // of two).
    static constexpr std::size_t change_run = 8;

    double segment_error_between(std::size_t left, std::size_t right) const;
    double segment_deviation_between(std::size_t left, std::size_t right) const;
    // Recomputes the pair that starts at retained position `left`, with
    // `right` the next retained one: its error and size (set_error_pair),
    // and its deviation with that rule.
    void set_pair(std::size_t left, std::size_t right);
    void set_error_pair(std::size_t left, std::size_t right);
    // Puts the set, its positions' values in error_, on the grid of
    // `quant_tolerance` and measures every retained pair's error and size
    // there; false, holding nothing, where that grid is flat or cannot
    // rebuild every value finitely.
    bool take_grid(double quant_tolerance);
    std::size_t next_kept(std::size_t position) const;
    static double block_maximum(const std::vector<double>& per_position, std::size_t block);
    static double fold(const std::vector<double>& block_max);
    void mark(std::size_t position);

    SeriesView series_{};
    double pool_threshold_ = 0.0;
    double range_ = 0.0;
    // The pool: per position, a point and its reach.
    const std::size_t* index_ = nullptr;
    const double* reach_ = nullptr;
    std::size_t positions_ = 0;
    QuantisedValues grid_;       // codes and rebuilt values of every position
    // Per retained position: the largest of its own error and its segment's
    // to the next retained one (its own alone at the last); -1 elsewhere.
    std::vector<double> error_;
    // The largest of error_ over each block of positions, and the blocks
    // changed by the current move.
    std::vector<double> block_max_;
    std::vector<std::size_t> touched_;
    // With the deviation rule: per retained position, its segment's
    // deviation to the next one (-1 elsewhere), and the blocks' maxima.
    std::vector<double> deviation_;
    std::vector<double> deviation_block_max_;
    GridRule rule_ = GridRule::tolerance;
    double time_scale_ = 0.0;
    // Per retained position after the first: what it adds to the stream on
    // the one before it; 0 elsewhere.
    std::vector<std::uint8_t> pair_size_;
    std::size_t size_ = 0;
    std::size_t count_ = 0;
    double epsilon_ = 0.0;
    bool held_ = false;
    // The largest reach among the positions at the smallest and the largest
    // value: the candidate spans the range while the tolerance is below both.
    double reach_at_min_ = 0.0;
    double reach_at_max_ = 0.0;
};

}  // namespace taverlin
