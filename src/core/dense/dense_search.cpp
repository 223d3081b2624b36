#include "dense/dense_search.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "dense/dense_grid.h"
#include "simplify/plane.h"
#include "simplify/rdp.h"
#include "simplify/reach_map.h"
#include "simplify/vw.h"
#include "tvln/error_measure.h"
#include "tvln/pipeline.h"

namespace taverlin {
namespace {

// A stream and what it holds; none when the set cannot meet the bound.
struct Outcome {
    bool feasible = false;
    bool over_budget = false;  // priced, and not below the budget
    std::size_t bytes = std::numeric_limits<std::size_t>::max();
    DenseResult result;
};

// The codes of `kept_values` on the grid (value_min, step), and the values
// they rebuild to.
void put_on_grid(const std::vector<double>& kept_values, double value_min, double step, DenseSeries& series,
                 std::vector<double>& rebuilt) {
    const std::size_t k = kept_values.size();
    series.value_min = value_min;
    series.step = step;
    series.codes.resize(k);
    rebuilt.resize(k);
    for (std::size_t j = 0; j < k; ++j) {
        const auto code = static_cast<std::uint64_t>(std::llround((kept_values[j] - value_min) / step));
        series.codes[j] = code;
        rebuilt[j] = dense_value(code, step, value_min);
    }
}

// How finely the grid may split the error left to it: a step of 2e/k for a
// tolerance e. With k = 1 each value has one code within reach and a series
// that wanders across a grid line flips between two codes at every crossing;
// with k >= 2 each value has k or more codes within reach, and the codes can
// stay put until the value moves e away. Finer grids cost bits in each jump,
// so the search tries a few and keeps the smallest.
constexpr unsigned finest_split = 4;

// std::ceil and std::floor are library calls on a baseline x86-64 build;
// these take a double whose magnitude is below 2^62 (the grid's codes stay
// below 2^53).
std::int64_t ceil_to_int(double x) {
    const auto i = static_cast<std::int64_t>(x);
    return i + (x > static_cast<double>(i) ? 1 : 0);
}
std::int64_t floor_to_int(double x) {
    const auto i = static_cast<std::int64_t>(x);
    return i - (x < static_cast<double>(i) ? 1 : 0);
}

// Codes on the grid (value_min, step) whose values lie within `tolerance` of
// each of `values`, changing as seldom as the grid allows: each run of equal
// codes is made as long as the values' windows still overlap (which gives
// the fewest runs), and its code is the one nearest the previous run's, so
// jumps are small.
class CodeChooser {
public:
    void choose(const std::vector<double>& values, double value_min, double step, double tolerance,
                std::vector<std::uint64_t>& codes) {
        const std::size_t k = values.size();
        // A reciprocal instead of two divisions a value: its rounding moves
        // a window's ends by far less than the tolerance's margin, and an
        // end moved inwards only narrows the window.
        const double per_step = 1.0 / step;
        low_.resize(k);
        high_.resize(k);
        // The rebuilt values are checked one by one only where the roundings
        // of the grid could matter: the tolerance keeps a margin of 2^-30 of
        // itself, and when the values are below 2^15 times the tolerance
        // their roundings are far inside that margin.
        double largest = 0.0;
        for (const double v : values) {
            largest = std::max(largest, std::fabs(v));
        }
        const bool check = !(std::max(largest, std::fabs(value_min)) * 0x1p-15 < tolerance);
        for (std::size_t j = 0; j < k; ++j) {
            window(values[j], value_min, step, per_step, tolerance, check, low_[j], high_[j]);
        }
        codes.resize(k);
        std::int64_t previous = -1;
        std::size_t i = 0;
        while (i < k) {
            std::int64_t low = low_[i];
            std::int64_t high = high_[i];
            std::size_t j = i + 1;
            for (; j < k && std::max(low, low_[j]) <= std::min(high, high_[j]); ++j) {
                low = std::max(low, low_[j]);
                high = std::min(high, high_[j]);
            }
            const std::int64_t code = previous < 0 ? low + (high - low) / 2 : std::clamp(previous, low, high);
            std::fill(codes.begin() + static_cast<std::ptrdiff_t>(i), codes.begin() + static_cast<std::ptrdiff_t>(j),
                      static_cast<std::uint64_t>(code));
            previous = code;
            i = j;
        }
    }

private:
    // The codes whose rebuilt values lie within the tolerance of v (with
    // `check`, confirmed by the decoder's own arithmetic); when rounding
    // leaves none, the nearest code alone (the exact measure then decides).
    static void window(double v, double value_min, double step, double per_step, double tolerance, bool check,
                       std::int64_t& low, std::int64_t& high) {
        low = std::max<std::int64_t>(0, ceil_to_int((v - tolerance - value_min) * per_step));
        high = floor_to_int((v + tolerance - value_min) * per_step);
        if (check) {
            const auto within = [&](std::int64_t code) {
                return std::fabs(dense_value(static_cast<std::uint64_t>(code), step, value_min) - v) <= tolerance;
            };
            while (low <= high && !within(low)) {
                ++low;
            }
            while (high >= low && !within(high)) {
                --high;
            }
        }
        if (low > high) {
            low = high = std::max<std::int64_t>(0, std::llround((v - value_min) / step));
        }
    }

    std::vector<std::int64_t> low_;
    std::vector<std::int64_t> high_;
};

class Planner {
public:
    Planner(const SeriesView& series, DenseMethod method, double bound, std::size_t budget)
        : series_(series), method_(method), bound_(bound), budget_(budget) {}

    // The plan for the kept points marked by keep(i) (both ends always),
    // priced without writing its stream. Only plans smaller than every
    // earlier one (and than the budget) are feasible; the others are not
    // measured, and one whose time section alone passes the best is not
    // given codes either (its bytes are then a lower bound).
    template <typename Keep>
    Outcome evaluate(Keep keep) {
        const std::size_t n = series_.size;
        index_.clear();
        for (std::size_t i = 0; i < n; ++i) {
            if (i == 0 || i + 1 == n || keep(i)) {
                index_.push_back(i);
            }
        }
        const std::size_t k = index_.size();
        kept_values_.resize(k);
        for (std::size_t j = 0; j < k; ++j) {
            kept_values_[j] = series_.values[index_[j]];
        }
        Outcome outcome;
        DenseSeries& kept = outcome.result.series;
        kept.method = static_cast<std::uint8_t>(method_);
        kept.n_input = n;
        kept.timestamps.resize(k);
        for (std::size_t j = 0; j < k; ++j) {
            kept.timestamps[j] = series_.timestamps[index_[j]];
        }
        // The time section first: it alone rules out most sets far from the
        // best, before their lines are measured. It is priced in full, so
        // that the search still sees how far off such a set is.
        const auto [unit, time_bytes] = dense_time_size(kept.timestamps.data(), k);
        const std::size_t fixed_bytes = dense_size(k, n, unit, time_bytes, 1);
        if (fixed_bytes >= budget_) {
            outcome.bytes = fixed_bytes;
            outcome.over_budget = true;
            return outcome;
        }
        const double deviation = k < n ? max_deviation(series_, index_, kept_values_, bound_) : 0.0;
        if (!(deviation < bound_)) {
            return outcome;
        }
        const double value_min = *std::min_element(kept_values_.begin(), kept_values_.end());
        const double value_max = *std::max_element(kept_values_.begin(), kept_values_.end());
        // Each kept value may move by the error the lines leave, less a
        // margin for the roundings of the grid and the lines; the exact
        // measure has the last word, and a miss narrows the tolerance a
        // little more each time.
        double tolerance = (bound_ - deviation) * (1.0 - 0x1p-30);
        for (int attempt = 0; attempt < 8; ++attempt, tolerance *= 1.0 - 0x1p-20 * std::ldexp(1.0, 2 * attempt)) {
            std::size_t best_bytes = std::numeric_limits<std::size_t>::max();
            for (unsigned split = 1; split <= finest_split; ++split) {
                const double step = 2.0 * tolerance / split;
                if (!((value_max - value_min) / step < static_cast<double>(dense_code_limit / 2))) {
                    break;
                }
                chooser_.choose(kept_values_, value_min, step, tolerance, codes_);
                const std::size_t value_bytes = dense_value_size(codes_.data(), k, best_bytes);
                // Sizes fall, then rise with the split: stop at the turn.
                if (value_bytes >= best_bytes) {
                    break;
                }
                best_bytes = value_bytes;
                kept.step = step;
                kept.codes.swap(codes_);
            }
            if (best_bytes == std::numeric_limits<std::size_t>::max()) {
                return outcome;
            }
            const std::size_t bytes = dense_size(k, n, unit, time_bytes, best_bytes);
            if (bytes >= budget_) {
                outcome.bytes = bytes;
                outcome.over_budget = true;
                return outcome;
            }
            kept.value_min = value_min;
            rebuilt_.resize(k);
            for (std::size_t j = 0; j < k; ++j) {
                rebuilt_[j] = dense_value(kept.codes[j], kept.step, value_min);
            }
            const double error = measure_max_error(series_, index_, rebuilt_);
            if (error <= bound_) {
                outcome.result.max_error = error;
                outcome.bytes = bytes;
                outcome.feasible = true;
                budget_ = bytes;
                return outcome;
            }
        }
        return outcome;
    }

    Outcome every_point() {
        return evaluate([](std::size_t) { return true; });
    }

private:
    SeriesView series_;
    DenseMethod method_;
    double bound_;
    std::size_t budget_;
    std::vector<std::size_t> index_;
    std::vector<double> kept_values_;
    std::vector<double> rebuilt_;
    std::vector<std::uint64_t> codes_;
    CodeChooser chooser_;
};

// The smallest outcome over counts 0 .. last of a method's order, where
// outcome(count) keeps that many points. Size against count is a valley: too
// few points and the grid must be fine, too many and time data dominates.
// A coarse pass over counts spaced evenly in log scale finds the valley, a
// golden-section search on log count its floor.
template <typename OutcomeAt>
Outcome smallest_over_counts(std::size_t last, OutcomeAt outcome_at) {
    Outcome best;
    const auto consider = [&best](Outcome&& outcome) {
        const std::size_t bytes = outcome.bytes;
        best.over_budget |= outcome.over_budget && !best.feasible;
        if (outcome.feasible && bytes < best.bytes) {
            best = std::move(outcome);
        }
        return bytes;
    };
    const auto count_at = [last](double u) {
        return std::min(last, static_cast<std::size_t>(std::llround(std::expm1(u))));
    };
    const double top = std::log1p(static_cast<double>(last));
    constexpr int coarse = 16;
    std::vector<std::size_t> sizes(coarse + 1);
    std::size_t lowest = 0;
    for (int j = 0; j <= coarse; ++j) {
        sizes[static_cast<std::size_t>(j)] = consider(outcome_at(count_at(top * j / coarse)));
        if (sizes[static_cast<std::size_t>(j)] < sizes[lowest]) {
            lowest = static_cast<std::size_t>(j);
        }
    }
    // All but the least important point: for RDP that drops every point
    // that lies on its neighbours' line (a sensor holding its reading), a
    // set often far smaller than its neighbours in count, which the valley
    // search would step over.
    if (last >= 1) {
        consider(outcome_at(last - 1));
    }
    // Sets priced over the budget still show where the valley lies.
    if (sizes[lowest] == std::numeric_limits<std::size_t>::max()) {
        return best;
    }
    // Golden section between the neighbours of the best coarse point.
    double a = top * static_cast<double>(lowest == 0 ? 0 : lowest - 1) / coarse;
    double b = top * static_cast<double>(std::min<std::size_t>(lowest + 1, coarse)) / coarse;
    const double ratio = 0.5 * (std::sqrt(5.0) - 1.0);
    double c = b - ratio * (b - a);
    double d = a + ratio * (b - a);
    std::size_t fc = consider(outcome_at(count_at(c)));
    std::size_t fd = consider(outcome_at(count_at(d)));
    while (count_at(b) - count_at(a) > 2 && count_at(b) - count_at(a) > count_at(b) / 256) {
        if (fc <= fd) {
            b = d;
            d = c;
            fd = fc;
            c = b - ratio * (b - a);
            fc = consider(outcome_at(count_at(c)));
        } else {
            a = c;
            c = d;
            fc = fd;
            d = a + ratio * (b - a);
            fd = consider(outcome_at(count_at(d)));
        }
    }
    return best;
}

// The set of every point, when the caller has it from elsewhere: the budget
// is its size (or more), which still guides the search towards it.
Outcome every_point_left_out(std::size_t budget) {
    Outcome outcome;
    if (budget != std::numeric_limits<std::size_t>::max()) {
        outcome.bytes = budget;
        outcome.over_budget = true;
    }
    return outcome;
}

Outcome plan_vw(const SeriesView& series, double range, double bound, bool every_point, std::size_t budget) {
    Planner planner(series, DenseMethod::Vw, bound, budget);
    if (series.size < 3) {
        return planner.every_point();
    }
    const std::vector<std::size_t> removed = vw_removal_order(series, time_scale_for(range));
    // A point's rank among the kept: the last removed is the most important.
    std::vector<std::size_t> rank(series.size, 0);
    for (std::size_t r = 0; r < removed.size(); ++r) {
        rank[removed[r]] = removed.size() - 1 - r;
    }
    return smallest_over_counts(removed.size(), [&](std::size_t count) {
        if (count == removed.size() && !every_point) {
            return every_point_left_out(budget);
        }
        return planner.evaluate([&rank, count](std::size_t i) { return rank[i] < count; });
    });
}

Outcome plan_rdp(const SeriesView& series, double range, DenseMethod method, double bound, bool every_point,
                 std::size_t budget) {
    Planner planner(series, method, bound, budget);
    if (series.size < 3) {
        return planner.every_point();
    }
    ReachMap reaches(series, time_scale_for(range));
    const std::size_t interior = series.size - 2;
    return smallest_over_counts(interior, [&](std::size_t count) {
        // Every point at the top, as a negative tolerance keeps them: the
        // points of reach 0 lie on their segment in the plane, but the plane
        // can merge timestamps, and then not on their line in time.
        if (count == interior) {
            return every_point ? planner.every_point() : every_point_left_out(budget);
        }
        const double tolerance = reaches.tolerance_for(count);
        const std::vector<double>& reach = reaches.reaches();
        return planner.evaluate([&reach, tolerance](std::size_t i) { return reach[i] > tolerance; });
    });
}

}  // namespace

DenseResult compress_dense_points(const std::int64_t* timestamps, std::size_t timestamp_count, const double* values,
                                  std::size_t value_count, DenseMethod method, std::uint64_t n_out) {
    const double range = validate_series(timestamps, timestamp_count, values, value_count);
    const SeriesView series{timestamps, values, timestamp_count};
    const double time_scale = time_scale_for(range);
    const KeepMask mask =
        method == DenseMethod::Vw ? simplify_vw(series, n_out, time_scale) : simplify_rdpn(series, n_out, time_scale);
    KeptPoints kept = collect_kept(series, mask);
    const double deviation = kept.indices.size() < series.size ? max_deviation(series, kept.indices, kept.values) : 0.0;
    const double value_min = *std::min_element(kept.values.begin(), kept.values.end());
    const double value_max = *std::max_element(kept.values.begin(), kept.values.end());
    // The finest grid the codes allow, should the deviation be finer.
    const double finest = (value_max - value_min) / static_cast<double>(dense_code_limit / 2);
    double step = deviation > 0.0 ? deviation : time_scale / 1000000.0;
    step = step > finest ? step : finest;

    DenseResult result;
    std::vector<double> rebuilt;
    put_on_grid(kept.values, value_min, step, result.series, rebuilt);
    result.series.method = static_cast<std::uint8_t>(method);
    result.series.n_input = series.size;
    result.series.timestamps = std::move(kept.timestamps);
    result.max_error = measure_max_error(series, kept.indices, rebuilt);
    result.stream = encode_dense(result.series);
    return result;
}

DenseResult compress_dense_bound(const std::int64_t* timestamps, std::size_t timestamp_count, const double* values,
                                 std::size_t value_count, DenseMethod method, double bound, bool every_point,
                                 std::size_t budget) {
    const double range = validate_series(timestamps, timestamp_count, values, value_count);
    const SeriesView series{timestamps, values, timestamp_count};
    Outcome outcome;
    switch (method) {
        case DenseMethod::Vw: outcome = plan_vw(series, range, bound, every_point, budget); break;
        case DenseMethod::Rdp:
        case DenseMethod::RdpN: outcome = plan_rdp(series, range, method, bound, every_point, budget); break;
        case DenseMethod::Grid: outcome = Planner(series, method, bound, budget).every_point(); break;
    }
    if (outcome.feasible) {
        outcome.result.stream = encode_dense(outcome.result.series);
    } else if (outcome.over_budget) {
        // Every set the search priced was at least the budget.
        return {};
    } else {
        throw std::invalid_argument(
            "taverlin: max_error below what the dense grid reaches on this series: its codes would pass 2^53 "
            "(or, for a method other than grid, no set of its points leaves room for a grid)");
    }
    return std::move(outcome.result);
}

}  // namespace taverlin
