// RDP's tree of splits, expanded only as deep as a count needs, and the
// tolerance search of simplify_rdpn on it.
//
// Reaches come from the very scans RDP's selection runs, so a tolerance
// compared against them keeps exactly what simplify_rdp keeps at it; the
// search's midpoints are computed in one fixed order for the same reason
// (rdp_scan.cpp says why RDP's arithmetic is fixed). How deep a stage
// expands changes only the work, never a reach.

#include "simplify/reach_map.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "base/large_buffer.h"
#include "simplify/rdp.h"
#include "simplify/rdp_scan.h"

namespace taverlin {

namespace {

// A map per point takes a cluster of reaches in order while its frontier
// holds at most one node in this many points.
constexpr std::size_t cluster_frontier_share = 16;

// A map per point asked for more splits than one in this many points
// expands every split at once. Each stage partitions the whole frontier and
// scans a level of the series whose points are out of cache by then; this
// deep, the stages to come cost more than the rest of the tree, which one
// depth-first expansion scans while each segment's points are in cache.
constexpr std::size_t full_expansion_share = 4;
}  // namespace

ReachMap::ReachMap(const SeriesView& series, double time_scale, std::size_t points_listed, std::size_t in_order)
    : ReachMap(series, time_scale, points_listed, false, in_order) {}

ReachMap::ReachMap(const SeriesView& series, double time_scale, PerSplit per_split)
    : ReachMap(series, time_scale, std::numeric_limits<std::size_t>::max(), true, per_split.in_order) {}

ReachMap::ReachMap(const SeriesView& series, double time_scale, std::size_t points_listed, bool per_split,
                   std::size_t in_order)
    : time_(make_large<double>(series.size)),
      value_(series.values),
      slack_(stretch_times(series, time_scale, time_.data())),
      reach_(make_large<double>(per_split ? 0 : series.size, -1.0)),
      points_listed_(points_listed),
      per_split_(per_split),
      in_order_(in_order),
      threshold_(std::numeric_limits<double>::infinity()) {
    Node root{};
    if (scan(0, series.size - 1, std::numeric_limits<double>::infinity(), root)) {
        frontier_.push_back(root);
    }
}

bool ReachMap::scan(std::size_t first, std::size_t last, double parent_reach, Node& node) {
    if (first + 1 >= last) {
        return false;
    }
    const Farthest farthest = pick_scan()(time_.data(), value_, first, last, slack_);
    const double reach = farthest.distance < parent_reach ? farthest.distance : parent_reach;
    if (!per_split_) {
        reach_[farthest.index] = reach;
    }
    node = Node{first, last, farthest.index, reach};
    return true;
}

void ReachMap::expand(double threshold) {
    if (!(threshold < threshold_)) {
        return;
    }
    threshold_ = threshold;
    start_partition();
    // The nodes to expand leave the frontier in place: a frontier of many
    // nodes is neither copied nor reallocated for each threshold, and the
    // stack's storage serves every expansion.
    const auto stays = std::partition(frontier_.begin(), frontier_.end(),
                                      [threshold](const Node& node) { return !(node.reach > threshold); });
    reserve_large(stack_, static_cast<std::size_t>(frontier_.end() - stays));
    stack_.assign(stays, frontier_.end());
    frontier_.erase(stays, frontier_.end());
    // Depth first, as simplify_rdp goes, so that short segments are scanned
    // while their points are still in cache.
    while (!stack_.empty()) {
        const Node node = stack_.back();
        stack_.pop_back();
        record_expanded(node);
        Node child{};
        if (scan(node.first, node.split, node.reach, child)) {
            push_back_large(child.reach > threshold ? stack_ : frontier_, child);
        }
        if (scan(node.split, node.last, node.reach, child)) {
            push_back_large(child.reach > threshold ? stack_ : frontier_, child);
        }
    }
}

void ReachMap::start_partition() {
    if (!expanded_.empty() && (partitions_.empty() || partitions_.back() != expanded_.size())) {
        partitions_.push_back(expanded_.size());
    }
}

void ReachMap::record_expanded(const Node& node) {
    push_back_large(expanded_, node.reach);
    if (expanded_.size() <= points_listed_) {
        push_back_large(expanded_points_, node.split);
    } else if (!expanded_points_.empty()) {
        // A list that is not whole is no list: its storage goes.
        std::vector<std::size_t>().swap(expanded_points_);
    }
}

double ReachMap::largest_unexpanded() const {
    double largest = -1.0;
    for (const Node& node : frontier_) {
        largest = node.reach > largest ? node.reach : largest;
    }
    return largest;
}

std::size_t ReachMap::count_at_least(double reach) const {
    std::size_t count = 0;
    for (const double expanded : expanded_) {
        count += static_cast<std::size_t>(expanded >= reach);
    }
    if (!(reach > threshold_)) {
        for (const Node& node : frontier_) {
            count += static_cast<std::size_t>(node.reach >= reach);
        }
    }
    return count;
}

double ReachMap::split_reach(std::size_t first, std::size_t last) const {
    if (first + 1 >= last) {
        return -1.0;
    }
    return pick_scan()(time_.data(), value_, first, last, slack_).distance;
}

double ReachMap::tolerance_for(std::size_t count) {
    // Only reaches above the threshold are known in full; expand until the
    // one wanted is among them.
    if (per_split_ && expanded_.capacity() <= count) {
        // Stages expand more than needed, half as many again at most in the
        // common case, and growing both lists by doubling would take twice
        // the pages.
        const std::size_t expected = count + count / 2 + 2;
        reserve_large(expanded_, expected);
        reserve_large(expanded_points_, expected);
    }
    while (expanded_.size() <= count) {
        const double largest = largest_unexpanded();
        if (!(largest > 0.0)) {
            // Every split of positive reach is expanded, the last taken in
            // order of reach perhaps level with the threshold: a tolerance
            // of 0 is below every one of them.
            threshold_ = std::min(threshold_, 0.0);
            return 0.0;
        }
        if (!per_split_ && count >= time_.size() / full_expansion_share) {
            expand(0.0);
            continue;
        }
        // Expanding the frontier's `needed` largest reaches adds at least
        // that many splits (their children may follow), and no deeper scan
        // than that: each level deeper costs a pass over the series. When
        // the frontier is short of them, or ties leave no reach in between,
        // halving keeps the expansion near what is needed.
        const std::size_t needed = count + 1 - expanded_.size();
        if (needed <= in_order_) {
            return expand_in_order(count);
        }
        // An infinite reach (a squared distance that overflowed) would stay
        // above half of itself; the largest finite threshold expands it.
        double threshold =
            largest < std::numeric_limits<double>::infinity() ? largest * 0.5 : std::numeric_limits<double>::max();
        // After two expansions the count of reaches above a threshold is
        // known to follow roughly a power of it: aiming a little below the
        // predicted threshold takes one deep expansion instead of a level
        // at a time, each a pass over a series that no longer fits in cache.
        if (earlier_count_ > 0 && expanded_.size() > earlier_count_ && earlier_threshold_ > threshold_) {
            const double power = std::log(static_cast<double>(expanded_.size()) / static_cast<double>(earlier_count_)) /
                                 std::log(earlier_threshold_ / threshold_);
            const double predicted =
                0.9 * threshold_ *
                std::pow(static_cast<double>(count + 1) / static_cast<double>(expanded_.size()), -1.0 / power);
            // A power below one half says the last stage met a stretch of
            // few reaches; extrapolating it would aim far below a cluster
            // of them and expand many times the splits wanted. A map per
            // point takes that cluster in order of reach while the frontier
            // is short, so that a heap of it stays cheap: a stage at the
            // frontier's reach of the count would expand every split of the
            // cluster beneath it too (three times the count on a weekly
            // CO2 record stretched to a million points).
            if (!per_split_ && power < 0.5 && frontier_.size() <= time_.size() / cluster_frontier_share) {
                return expand_in_order(count);
            }
            if (predicted < threshold && (power >= 0.5 || !per_split_)) {
                threshold = predicted > largest / 64.0 ? predicted : largest / 64.0;
            }
        }
        if (needed < frontier_.size()) {
            scratch_.clear();
            reserve_large(scratch_, frontier_.size());
            for (const Node& node : frontier_) {
                scratch_.push_back(node.reach);
            }
            const auto nth = scratch_.begin() + static_cast<std::ptrdiff_t>(needed);
            std::nth_element(scratch_.begin(), nth, scratch_.end(), std::greater<double>());
            if (*nth < largest && *nth > threshold) {
                threshold = *nth;
            }
        }
        earlier_threshold_ = threshold_;
        earlier_count_ = expanded_.size();
        expand(threshold);
    }
    // The expanded reaches are kept in no particular order, so they are
    // partitioned in place, between the nearest splits known.
    const auto above = std::upper_bound(partitions_.begin(), partitions_.end(), count);
    const std::size_t low = above == partitions_.begin() ? 0 : *(above - 1);
    const std::size_t high = above == partitions_.end() ? expanded_.size() : *above;
    if (per_split_) {
        // Their order is their points' order: a copy of the range is
        // selected from.
        reserve_large(scratch_, high - low);
        scratch_.assign(expanded_.begin() + static_cast<std::ptrdiff_t>(low),
                        expanded_.begin() + static_cast<std::ptrdiff_t>(high));
        const auto nth = scratch_.begin() + static_cast<std::ptrdiff_t>(count - low);
        std::nth_element(scratch_.begin(), nth, scratch_.end(), std::greater<double>());
        return *nth;
    }
    const auto begin = expanded_.begin();
    std::nth_element(begin + static_cast<std::ptrdiff_t>(low), begin + static_cast<std::ptrdiff_t>(count),
                     begin + static_cast<std::ptrdiff_t>(high), std::greater<double>());
    // Both sides of the selected reach are split from it now.
    for (const std::size_t split : {count, count + 1}) {
        const auto at = std::lower_bound(partitions_.begin(), partitions_.end(), split);
        if (split < expanded_.size() && (at == partitions_.end() || *at != split)) {
            partitions_.insert(at, split);
        }
    }
    return expanded_[count];
}

double ReachMap::expand_in_order(std::size_t count) {
    start_partition();
    const auto smaller = [](const Node& a, const Node& b) { return a.reach < b.reach; };
    std::make_heap(frontier_.begin(), frontier_.end(), smaller);
    const auto add = [this, &smaller](const Node& child) {
        push_back_large(frontier_, child);
        std::push_heap(frontier_.begin(), frontier_.end(), smaller);
    };
    double reach = 0.0;
    while (expanded_.size() <= count && !frontier_.empty() && frontier_.front().reach > 0.0) {
        std::pop_heap(frontier_.begin(), frontier_.end(), smaller);
        const Node node = frontier_.back();
        frontier_.pop_back();
        reach = node.reach;
        record_expanded(node);
        Node child{};
        if (scan(node.first, node.split, node.reach, child)) {
            add(child);
        }
        if (scan(node.split, node.last, node.reach, child)) {
            add(child);
        }
    }
    // Every reach above the last one taken is expanded now: the frontier
    // gave them in order.
    earlier_threshold_ = threshold_;
    earlier_count_ = expanded_.size();
    if (expanded_.size() <= count) {
        threshold_ = 0.0;
        return 0.0;
    }
    threshold_ = reach;
    return reach;
}

double rdpn_tolerance(ReachMap& tree, std::uint64_t n_out, double time_scale) {
    // A trial keeps at most `limit` splits exactly when its tolerance is at
    // least the reach of the next split in order of reach, so that one reach
    // decides every trial.
    const auto limit = static_cast<std::size_t>(n_out < 2 ? 2 : n_out) - 2;
    const double next_reach = tree.tolerance_for(limit);
    // In the stretched plane no distance exceeds the value range, which
    // time_scale covers, so this first trial normally keeps just the two
    // ends. A squared distance can overflow to +inf, though (values beyond
    // about 1e154 on timestamps that share one float), and +inf exceeds
    // every finite tolerance, so that trial may keep more than the target:
    // the search then starts from the two ends alone, which it holds
    // whenever nothing overflows.
    double hi = time_scale;
    double lo = 0.0;
    bool ends_only = !(hi >= next_reach);
    int budget = rdpn_trial_budget;
    for (;;) {
        const double mid = (lo + hi) * 0.5;
        // Equal to the target is accepted, and the search keeps going for a
        // smaller tolerance: RDP counts can skip values, so the smallest
        // accepted tolerance is the one that keeps the most detail.
        if (mid >= next_reach) {
            hi = mid;
            ends_only = false;
        } else {
            lo = mid;
        }
        if (hi > 0.0 && (hi - lo) / hi < rdpn_relative_precision) {
            break;
        }
        --budget;
        if (budget == 0) {
            break;
        }
    }
    return ends_only ? std::numeric_limits<double>::infinity() : hi;
}
}  // namespace taverlin
