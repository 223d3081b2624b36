// The tree of splits that RDP walks at every tolerance, expanded only as deep
// as a question needs, for the searches that try many tolerances on one
// series, simplify_rdpn's among them.
//
// Like simplify_rdp (rdp.h), it works in the stretched plane of plane.h,
// relies on the caller's validation and on a `time_scale` from
// time_scale_for, and lets only std::bad_alloc escape.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/types.h"

namespace taverlin {

// Where RDP splits a segment depends only on the segment's two ends, never on
// the tolerance, so every tolerance walks one tree of splits and only stops at
// a different depth. A split is kept at tolerance e exactly when its own
// distance and every ancestor's exceed e, that is when its `reach` (the
// smallest distance on its path from the root) exceeds e.
//
// The map expands that tree depth-first down to a threshold: every split
// whose reach exceeds the threshold is expanded, and each scanned split's
// reach is recorded at its point. RDP at any tolerance e at or above the
// threshold keeps the two ends and exactly the points whose recorded reach
// exceeds e. Any size >= 1; a series of one or two points has no split.
class ReachMap {
public:
    // Any size >= 1. Nothing is expanded yet. The points of the expanded
    // splits are listed while there are at most `points_listed` of them.
    // tolerance_for() takes the last `in_order` splits it needs in order of
    // reach (as with PerSplit below), and the rest of them when the
    // frontier is short and a cluster of reaches lies ahead.
    ReachMap(const SeriesView& series, double time_scale, std::size_t points_listed = 0, std::size_t in_order = 0);

    // Recording the reaches only beside the expanded splits, whose points
    // are then always listed: 8 bytes per expanded split instead of 8 per
    // point, for a map asked one count. tolerance_for() takes the last
    // `in_order` splits it needs in order of reach, a small heap being
    // cheaper than a pass over the series for them; its threshold can
    // then end level with splits not expanded.
    struct PerSplit {
        std::size_t in_order;
    };
    ReachMap(const SeriesView& series, double time_scale, PerSplit per_split);

    // Expands every split whose reach exceeds `threshold`; a threshold at or
    // above the current one changes nothing.
    void expand(double threshold);

    double threshold() const { return threshold_; }
    // Per point: the reach of the split it is, or -1 when it has not been
    // scanned (reaches are never negative). The ends are never splits.
    // Empty when recording per split.
    const std::vector<double>& reaches() const { return reach_; }
    // The reaches of the expanded splits (all those above the threshold),
    // in no particular order; recording per split, in the order of
    // expanded_points().
    const std::vector<double>& expanded() const { return expanded_; }
    // The points of the expanded splits, in the order they were expanded
    // (every interior point whose reach exceeds the threshold); recording
    // per point, while there are no more than the constructor lists, and
    // empty after.
    const std::vector<std::size_t>& expanded_points() const { return expanded_points_; }
    // The largest reach not yet expanded: 0 or below when no positive reach
    // is left below the threshold.
    double largest_unexpanded() const;

    // The smallest tolerance that keeps at most `count` interior points: the
    // reach of the next point in order of reach, so that every larger reach
    // is kept and no equal one; 0, which keeps every point of positive
    // reach, when there are not more than `count` of them. Expands as far as
    // that needs; a map per point asked for a quarter of the series' points
    // or more expands every split.
    double tolerance_for(std::size_t count);

    // How many splits are known to reach at least `reach`: exactly when it
    // exceeds the threshold, otherwise a lower bound (the expanded splits
    // and the frontier's, not the unscanned ones below them). Every count
    // below it has a tolerance_for() of at least `reach`. Expands nothing.
    std::size_t count_at_least(double reach) const;

    // The reach of the split between `first` and `last`, two points kept at
    // some tolerance with none kept between them: the distance of the
    // segment's farthest point, as every split kept there reaches further.
    // -1 when no point lies between them. Expands nothing.
    double split_reach(std::size_t first, std::size_t last) const;

private:
    struct Node {
        std::size_t first;
        std::size_t last;
        std::size_t split;
        double reach;
    };
    ReachMap(const SeriesView& series, double time_scale, std::size_t points_listed, bool per_split,
             std::size_t in_order);
    // tolerance_for's last steps when recording per split: the frontier in
    // order of reach, largest first, each node's children joining it, until
    // the split ranked `count` + 1 is expanded.
    double expand_in_order(std::size_t count);
    // Every expansion appends below the reaches before it: a partition.
    void start_partition();
    // Appends an expanded split, listing its point while the list is kept.
    void record_expanded(const Node& node);
    // Scans a segment with interior points into `node`, recording its reach.
    bool scan(std::size_t first, std::size_t last, double parent_reach, Node& node);

    std::vector<double> time_;
    const double* value_;
    double slack_;  // the scan's error allowance for this series
    std::vector<double> reach_;
    std::vector<Node> frontier_;  // scanned, reach at or below the threshold
    std::vector<Node> stack_;     // an expansion's nodes still to expand
    std::vector<double> expanded_;
    std::vector<std::size_t> expanded_points_;
    std::size_t points_listed_;
    bool per_split_;
    std::size_t in_order_;
    // Positions in expanded_ that split it into a part whose reaches are
    // all at least those after it, ascending: each expansion appends
    // reaches below every earlier one, and each selection splits its range.
    // A selection then sorts only the range between two of them.
    std::vector<std::size_t> partitions_;
    std::vector<double> scratch_;
    double threshold_;
    // The threshold and the count of expanded reaches before the last
    // expansion, for aiming the next one.
    double earlier_threshold_ = 0.0;
    std::size_t earlier_count_ = 0;
};

// The tolerance that simplify_rdpn settles on for `n_out` on a series of
// more than max(n_out, 2) points, `tree` being the series' split tree: RDP
// at it keeps the two ends and exactly the splits whose reach exceeds it,
// every one of them expanded; +inf when that is the two ends alone.
double rdpn_tolerance(ReachMap& tree, std::uint64_t n_out, double time_scale);

}  // namespace taverlin
