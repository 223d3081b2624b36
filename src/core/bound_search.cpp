#include "bound_search.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <stdexcept>

#include "error_measure.h"
#include "pipeline.h"
#include "plane.h"
#include "quantise.h"
#include "rdp.h"
#include "stream.h"
#include "vw.h"

namespace taverlin {
namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();

// One candidate stream before encoding: the points it keeps, their grid and
// the error it makes.
struct Candidate {
    KeptPoints kept;
    QuantisedValues quantised;
    // Exact when it is within the bound; otherwise the first error found
    // above it (+inf when the grid cannot rebuild the values).
    double max_error = infinity;
};

// Builds candidates with the module's own steps after simplification, so
// that a candidate's bytes are those of the module's call.
class Candidates {
public:
    Candidates(const SeriesView& series, SimplifyMethod method, double time_scale)
        : series_(series), method_(method), time_scale_(time_scale), mask_(series.size) {}

    // The candidate keeping both ends and the first `count` points of
    // `ranked`, or every point when `all`; `epsilon` as the module's call
    // would pass it. Its error is measured up to the first one above
    // `stop_above`.
    Candidate make(const std::size_t* ranked, std::size_t count, bool all, double epsilon, double stop_above) {
        const std::size_t n = series_.size;
        std::fill(mask_.begin(), mask_.end(), static_cast<std::uint8_t>(all));
        mask_[0] = 1;
        mask_[n - 1] = 1;
        if (!all) {
            for (std::size_t rank = 0; rank < count; ++rank) {
                mask_[ranked[rank]] = 1;
            }
        }
        Candidate candidate;
        candidate.kept = collect_kept(series_, mask_);
        const double tolerance =
            quantisation_tolerance(method_, series_, mask_, candidate.kept, epsilon, time_scale_);
        candidate.quantised = quantise_values(candidate.kept.values.data(), candidate.kept.values.size(), tolerance);
        if (rebuilds_finite(candidate.quantised)) {
            candidate.max_error = measure_max_error(series_, candidate.kept.timestamps,
                                                    candidate.quantised.dequantised, stop_above);
        }
        return candidate;
    }

    BoundSearchResult finish(const Candidate& candidate, bool met) const {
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
    SeriesView series_;
    SimplifyMethod method_;
    double time_scale_;
    KeepMask mask_;
};

// The smallest stream among the candidates that meet the bound, with the
// parameter that gives it.
class Best {
public:
    explicit Best(SimplifyMethod method, std::size_t n_input) : method_(method), n_input_(n_input) {}

    void offer(const Candidate& candidate, std::uint64_t n_out, double epsilon) {
        std::vector<std::uint8_t> stream =
            encode_stream(method_, candidate.quantised, candidate.kept.timestamps, n_input_);
        if (found_ && stream.size() >= result_.stream.size()) {
            return;
        }
        found_ = true;
        result_.stream = std::move(stream);
        result_.stats = compression_stats(n_input_, candidate.quantised, result_.stream.size(), candidate.max_error);
        result_.n_out = n_out;
        result_.epsilon = epsilon;
        result_.met = true;
    }

    bool found() const { return found_; }
    BoundSearchResult take() { return std::move(result_); }

private:
    SimplifyMethod method_;
    std::size_t n_input_;
    bool found_ = false;
    BoundSearchResult result_;
};

// An x in [first, last] for which `meets(x)` holds, found by galloping up
// from `first` and then bisecting the last step; `last` + 1 when not even
// `meets(last)` holds. When `meets` is monotone (false, then true) it is the
// smallest such x to within 1/`bisection_precision` of it: a point more or
// less changes the stream by less than that, and the last halvings of a
// wide bracket would cost a pass over the series each. Otherwise it is an x
// near a change from false to true. Galloping keeps the probes near the
// answer, which is usually a small part of the series, and lets the RDP
// ranking stay as shallow as the answer.
constexpr std::size_t bisection_precision = 512;

template <typename Meets>
std::size_t gallop(std::size_t first, std::size_t last, Meets meets) {
    std::size_t failed = first;  // valid only once `any_failed`
    bool any_failed = false;
    std::size_t x = first;
    std::size_t step = 1;
    while (!meets(x)) {
        if (x == last) {
            return last + 1;
        }
        failed = x;
        any_failed = true;
        x = last - x > step ? x + step : last;
        step *= 2;
    }
    if (!any_failed) {
        return x;
    }
    // meets(failed) is false and meets(x) true.
    while (x - failed > 1 && x - failed > x / bisection_precision) {
        const std::size_t mid = failed + (x - failed) / 2;
        if (meets(mid)) {
            x = mid;
        } else {
            failed = mid;
        }
    }
    return x;
}

BoundSearchResult search_vw(const SeriesView& series, double time_scale, double bound) {
    const std::size_t n = series.size;
    Candidates candidates(series, SimplifyMethod::Vw, time_scale);
    Best best(SimplifyMethod::Vw, n);
    // Most important first: the module keeps the last n_out - 2 removed.
    std::vector<std::size_t> ranked = vw_removal_order(series, time_scale);
    std::reverse(ranked.begin(), ranked.end());
    const std::size_t interior = ranked.size();
    const auto meets = [&](std::size_t count) {
        const Candidate candidate = candidates.make(ranked.data(), count, count == interior, 0.0, bound);
        if (candidate.max_error <= bound) {
            best.offer(candidate, count + 2, 0.0);
            return true;
        }
        return false;
    };
    if (gallop(0, interior, meets) <= interior) {
        return best.take();
    }
    BoundSearchResult finest = candidates.finish(candidates.make(nullptr, 0, true, 0.0, infinity), false);
    finest.n_out = interior + 2;
    return finest;
}

BoundSearchResult search_rdpn(const SeriesView& series, double time_scale, double bound) {
    const std::size_t n = series.size;
    Candidates candidates(series, SimplifyMethod::RdpN, time_scale);
    Best best(SimplifyMethod::RdpN, n);
    if (n < 3) {
        // Every n_out keeps every point.
        const Candidate candidate = candidates.make(nullptr, 0, true, 0.0, infinity);
        if (candidate.max_error <= bound) {
            best.offer(candidate, 2, 0.0);
            return best.take();
        }
        BoundSearchResult finest = candidates.finish(candidate, false);
        finest.n_out = 2;
        return finest;
    }
    SplitRanking ranking(series, time_scale);
    // Many targets share one cut; each cut is measured once.
    std::map<std::size_t, bool> measured;
    const auto meets = [&](std::size_t n_out) {
        const std::size_t cut = rdpn_cut(ranking, n, n_out, time_scale);
        const auto known = measured.find(cut);
        if (known != measured.end()) {
            return known->second;
        }
        const Candidate candidate = candidates.make(ranking.order().data(), cut, cut == n - 2, 0.0, bound);
        const bool ok = candidate.max_error <= bound;
        if (ok) {
            best.offer(candidate, n_out, 0.0);
        }
        measured.emplace(cut, ok);
        return ok;
    };
    if (gallop(2, n, meets) <= n) {
        return best.take();
    }
    BoundSearchResult finest = candidates.finish(candidates.make(nullptr, 0, true, 0.0, infinity), false);
    finest.n_out = n;
    return finest;
}

// The largest tolerance in [low, high] whose grid has at least `bits` bits
// for `value_range`, given that `low` has. The bit count never grows with
// the tolerance, and non-negative doubles order like their bit patterns.
double largest_tolerance_with_bits(double value_range, int bits, double low, double high) {
    std::uint64_t below = 0;
    std::uint64_t above = 0;
    std::memcpy(&below, &low, sizeof below);
    std::memcpy(&above, &high, sizeof above);
    if (quant_bits_for(value_range, high) >= bits) {
        return high;
    }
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

// RDP: a candidate is a kept set (a prefix of the ranking that ends between
// two different reaches, since a tolerance keeps all equal reaches or none)
// and a grid, whose bits the tolerance sets between the reaches around the
// cut. The search finds the fewest points that meet the bound on their
// finest grid, then the coarsest grid that still meets it.
class RdpSearch {
public:
    RdpSearch(const SeriesView& series, double time_scale, double bound)
        : series_(series),
          bound_(bound),
          candidates_(series, SimplifyMethod::Rdp, time_scale),
          best_(SimplifyMethod::Rdp, series.size),
          ranking_(series, time_scale) {}

    BoundSearchResult run() {
        const std::size_t interior = series_.size < 2 ? 0 : series_.size - 2;
        const std::size_t x = gallop(0, interior, [this](std::size_t count) { return meets_finest(cut_at(count)); });
        if (x > interior) {
            const std::size_t cut = cut_at(interior);
            const double epsilon = finest(cut);
            BoundSearchResult result = candidates_.finish(make(cut, epsilon, infinity), false);
            result.epsilon = epsilon;
            return result;
        }
        coarsen(cut_at(x));
        return best_.take();
    }

private:
    // The first cut at or after `count` points: past every point of equal
    // reach, but never into the points of reach 0, which no tolerance of 0
    // or more keeps. Ranking stops short of those: RDP never scans below
    // them, and on a straight run that would cost a scan per point.
    std::size_t cut_at(std::size_t count) {
        std::size_t cut = count;
        for (;;) {
            // Ranks up to one point past the cut, if it has a positive reach.
            const std::size_t positive = ranking_.kept_at(0.0, cut);
            if (positive <= cut) {
                return positive;
            }
            if (cut == 0 || ranking_.reach(cut) != ranking_.reach(cut - 1)) {
                return cut;
            }
            ++cut;
        }
    }

    // The tolerances that keep exactly the first `cut` ranked points form
    // [finest, coarsest]: from the next reach up to just below the last
    // kept one.
    double finest(std::size_t cut) const { return cut < ranking_.ranked() ? ranking_.reach(cut) : 0.0; }
    double coarsest(std::size_t cut) const {
        return cut == 0 ? infinity : std::nextafter(ranking_.reach(cut - 1), 0.0);
    }

    Candidate make(std::size_t cut, double epsilon, double stop_above) {
        return candidates_.make(ranking_.order().data(), cut, false, epsilon, stop_above);
    }

    bool meets_finest(std::size_t cut) {
        const auto known = measured_.find(cut);
        if (known != measured_.end()) {
            return known->second.ok;
        }
        const double epsilon = finest(cut);
        const Candidate candidate = make(cut, epsilon, bound_);
        const bool ok = candidate.max_error <= bound_;
        if (ok) {
            best_.offer(candidate, 0, epsilon);
        }
        measured_.emplace(cut, Measured{ok, candidate.quantised.value_range});
        return ok;
    }

    // Fewer bits for the chosen cut: the coarsest grid its tolerances allow
    // that still meets the bound (the finest one does).
    void coarsen(std::size_t cut) {
        const double range = measured_.at(cut).range;
        // A flat grid has one bit whatever the tolerance.
        if (!(range > 0.0)) {
            return;
        }
        const double low = finest(cut);
        const double high = coarsest(cut);
        int fewest = quant_bits_for(range, high);
        int most = quant_bits_for(range, low);
        while (fewest < most) {
            const int bits = fewest + (most - fewest) / 2;
            const double epsilon = largest_tolerance_with_bits(range, bits, low, high);
            const Candidate candidate = make(cut, epsilon, bound_);
            if (candidate.max_error <= bound_) {
                best_.offer(candidate, 0, epsilon);
                most = bits;
            } else {
                fewest = bits + 1;
            }
        }
    }

    SeriesView series_;
    double bound_;
    Candidates candidates_;
    Best best_;
    SplitRanking ranking_;
    struct Measured {
        bool ok;
        double range;  // of the kept values
    };
    std::map<std::size_t, Measured> measured_;
};

}  // namespace

BoundSearchResult search_bound(const std::int64_t* timestamps, std::size_t timestamp_count, const double* values,
                               std::size_t value_count, SimplifyMethod method, double bound) {
    const double range = validate_series(timestamps, timestamp_count, values, value_count);
    const SeriesView series{timestamps, values, timestamp_count};
    const double time_scale = time_scale_for(range);
    switch (method) {
        case SimplifyMethod::Vw: return search_vw(series, time_scale, bound);
        case SimplifyMethod::RdpN: return search_rdpn(series, time_scale, bound);
        case SimplifyMethod::Rdp: break;
    }
    return RdpSearch(series, time_scale, bound).run();
}

}  // namespace taverlin
