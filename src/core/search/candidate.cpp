// The builders and pricing of candidates that need no keep rule: each runs
// once per candidate, so a call across files costs nothing beside its passes.
#include "search/candidate.h"

#include <stdexcept>
#include <utility>
#include <vector>

#include "base/large_buffer.h"
#include "base/little_endian.h"
#include "tvln/error_measure.h"
#include "tvln/pipeline.h"
#include "tvln/quantise.h"
#include "tvln/stream.h"

namespace taverlin::search_detail {

Candidate Candidates::make_above(const std::vector<std::size_t>& splits, const std::vector<double>& reaches,
                                 double tolerance, double epsilon, double stop_above) {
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

BoundSearchResult Candidates::finish(const Candidate& candidate, bool met) const {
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

Candidate Candidates::build(Candidate candidate, std::size_t k, double epsilon, double stop_above) {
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

Candidate Best::offer(Candidate&& candidate, std::uint64_t n_out, double epsilon) {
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

bool Best::offer_size(std::size_t size, std::uint64_t n_out, double epsilon) {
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

BoundSearchResult Best::take() {
    BoundSearchResult result;
    result.stream = encode_stream(method_, candidate_.quantised, candidate_.kept.timestamps, n_input_);
    result.stats = compression_stats(n_input_, candidate_.quantised, result.stream.size(), candidate_.max_error);
    result.n_out = n_out_;
    result.epsilon = epsilon_;
    result.met = true;
    return result;
}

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

}  // namespace taverlin::search_detail
