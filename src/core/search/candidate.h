// The candidates of a bound search: one stream before encoding, how one is
// built and measured with the module's own steps, and the smallest that met
// the bound so far. Apart from the searches because every method builds and
// prices its candidates the same way; the builders that take a keep rule are
// templates, so that the rule is inlined into the pass over the series.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/large_buffer.h"
#include "base/types.h"
#include "search/bound_search.h"
#include "search/kept_set.h"
#include "simplify/plane.h"
#include "tvln/error_measure.h"
#include "tvln/pipeline.h"
#include "tvln/quantise.h"
#include "tvln/stream.h"

namespace taverlin::search_detail {

// A lower bound on the error of a count-driven candidate whose largest
// deviation is `deviation`, when it lies far beyond `limit`; 0 otherwise.
// The grid's step never exceeds the deviation unless 32 bits cap it (below
// `finest_step`, the step of a 32-bit grid over the series), and each
// rebuilt value lies within half a step of its own, so the error is at least
// half the deviation, less a few roundings: beyond 2.5 times the limit the
// candidate misses it whatever its grid.
inline double least_error_from_half(double deviation, double limit, double finest_step) {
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
                         double epsilon, double stop_above = infinity);

    // Gives back a candidate that is no longer wanted: the next one is built
    // in its buffers.
    void recycle(Candidate&& candidate) { spare_ = std::move(candidate); }
    // The buffers of the last candidate given back, for one built elsewhere.
    Candidate spare() { return std::move(spare_); }

    // The segments of the last candidate measured, with the largest error
    // found between each two of its points (-1 where it stopped before).
    const SegmentMaxima& error_segments() const { return error_known_; }

    BoundSearchResult finish(const Candidate& candidate, bool met) const;

private:
    // The candidate of the `k` indices in `candidate`'s kept indices,
    // ascending and holding both ends.
    Candidate build(Candidate candidate, std::size_t k, double epsilon, double stop_above);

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
    Candidate offer(Candidate&& candidate, std::uint64_t n_out, double epsilon);

    // The same for a candidate known by the length of its stream alone; if
    // it is kept (true), it must be built (build()) before take().
    bool offer_size(std::size_t size, std::uint64_t n_out, double epsilon);

    bool found() const { return found_; }
    bool built() const { return built_; }
    double epsilon() const { return epsilon_; }

    // The candidate that offer_size() kept, built.
    void build(Candidate&& candidate) {
        candidate_ = std::move(candidate);
        built_ = true;
    }

    BoundSearchResult take();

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

// The candidate at `epsilon` taken from `set` into `candidate`'s buffers, when
// the set holds it on its grid; false otherwise, `candidate` untouched.
bool take_from_set(KeptSet& set, double epsilon, double bound, Candidate& candidate);

}  // namespace taverlin::search_detail
