// Visvalingam-Whyatt simplification to a target point count.
//
// Works in the stretched plane of plane.h and returns a KeepMask of
// series.size flags. Relies on the caller's validation (size >= 1, strictly
// increasing timestamps, finite values) and checks none of it. `time_scale`
// must be what time_scale_for gives for the series' value range: finite and
// at least 1; other scales are outside the contract. Only std::bad_alloc
// escapes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/types.h"

namespace taverlin {

// Removes the interior point of smallest effective area until
// min(n, max(n_out, 2)) points remain. A point's effective area never falls
// below the largest area removed before it. Equal areas are ordered by the
// heap discipline alone, so the exact push/pop rules decide which points stay.
KeepMask simplify_vw(const SeriesView& series, std::uint64_t n_out, double time_scale);

// How the area heap's pop picks the smaller child: chosen by the heap's size
// (what simplify_vw does), or always by arithmetic, or always by a branch.
// The result is the same; the forced forms let a test check both walks.
enum class ChildPick : std::uint8_t { BySize, Arithmetic, Branch };
KeepMask simplify_vw_with(const SeriesView& series, std::uint64_t n_out, double time_scale, ChildPick pick);

// The interior points in the order the removal takes them. The order does not
// depend on the target: simplify_vw for n_out = m (2 <= m < n) keeps the two
// ends and the last m - 2 points of this order.
std::vector<std::size_t> vw_removal_order(const SeriesView& series, double time_scale);

// The same order, computed only as far as asked: a search that needs the
// points kept at large counts does not pay for removing down to two.
class VwRemovalOrder {
public:
    VwRemovalOrder(const SeriesView& series, double time_scale);
    ~VwRemovalOrder();
    VwRemovalOrder(const VwRemovalOrder&) = delete;
    VwRemovalOrder& operator=(const VwRemovalOrder&) = delete;

    // The first `removed` points of the order (all n - 2 interior points at
    // most), removing only those not removed yet.
    const std::vector<std::size_t>& extend_to(std::size_t removed);
    // The points removed so far, in order.
    const std::vector<std::size_t>& order() const { return order_; }
    std::vector<std::size_t> take() { return std::move(order_); }

    struct Engine;

private:
    std::size_t n_;
    std::unique_ptr<Engine> engine_;
    std::vector<std::size_t> order_;
};

}  // namespace taverlin
