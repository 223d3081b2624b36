// Visvalingam-Whyatt: repeatedly removes the interior point whose triangle
// with its two surviving neighbours has the smallest area.
//
// Which point goes first among equal areas is decided by the heap's exact
// push and pop moves, and equal areas are common (collinear runs, repeated
// values, areas raised to the largest removed so far). The area arithmetic
// and the heap discipline are therefore fixed to the last bit and the last
// move; only storage layout and memory traffic are tuned.
//
// tests/native/plain.h keeps the straightforward version, and the
// differential test compares both on generated series.

#include "simplify/vw.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "base/cpu.h"
#include "base/large_buffer.h"
#include "simplify/plane.h"

namespace taverlin {

namespace {

std::uint64_t area_key(double area) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &area, sizeof bits);
    return bits;
}

double key_area(std::uint64_t key) {
    double area = 0.0;
    std::memcpy(&area, &key, sizeof area);
    return area;
}

// The area heap. Its exact push and pop rules are part of the result: equal
// areas are ordered only by where these moves leave them, and the surviving
// points depend on that order, so no library heap (and no other arity or
// update-in-place scheme) may stand in for it. Only the storage is tuned:
// 16-byte entries for series below 2^32 points, slot 0 unused so that a
// node's two children share a cache line and its four grandchildren fill
// one, and prefetching four levels down while a hole sinks.
template <typename Index>
class AreaHeap {
public:
    struct Entry {
        std::uint64_t key;  // the area's bit pattern: areas are never negative,
                            // so unsigned order is numeric order, +inf and NaN last
        Index index;
        Index version;
    };

    AreaHeap(std::size_t capacity, ChildPick pick) : storage_(new Entry[capacity + 1 + line_entries]), pick_(pick) {
        // Align the unused slot 0 to a cache line: sibling pairs 2h+1, 2h+2
        // then sit at slots 2h+2, 2h+3 of one line.
        auto address = reinterpret_cast<std::uintptr_t>(storage_.get());
        const std::size_t skew = (line_bytes - address % line_bytes) % line_bytes / sizeof(Entry);
        entries_ = storage_.get() + skew;
        // A large heap is walked from root to leaf at random: huge pages
        // spare most of the TLB misses.
        advise_huge_pages(entries_, (capacity + 1) * sizeof(Entry));
    }

    bool empty() const { return size_ == 0; }

    void push(const Entry& entry) { sift_up(size_++, entry); }

    // `points` is only prefetched: the caller reads the popped point's
    // record next, and the fetch overlaps the walk down the heap.
    template <typename Point>
    Entry pop(const Point* points) {
        const bool arithmetic =
            pick_ == ChildPick::Arithmetic || (pick_ == ChildPick::BySize && size_ <= arithmetic_up_to);
        return arithmetic ? pop_walk<true>(points) : pop_walk<false>(points);
    }

private:
    // The smaller child by arithmetic while the heap stays in the caches,
    // where the branch would mispredict half the time for nothing; beyond,
    // by a branch, whose speculation runs ahead down the likelier path and
    // starts the next level's misses early. At 2^22 entries (64 MiB) the
    // two cost the same on the machines measured.
    static constexpr std::size_t arithmetic_up_to = std::size_t{1} << 22;

    template <bool Arithmetic, typename Point>
    Entry pop_walk(const Point* points) {
        const Entry top = at(0);
        TAVERLIN_PREFETCH(points + top.index);
        const Entry tail = at(--size_);
        if (size_ > tail_ahead) {
            TAVERLIN_PREFETCH(&at(size_ - tail_ahead));
        }
        if (size_ == 0) {
            return top;
        }
        // The documented pop walks the hole down to a leaf (the right child
        // unless the left is strictly smaller) and then sifts the former last
        // entry up from there. Keys along that path never decrease, so the
        // sift-up moves back down exactly the path entries whose key is
        // strictly greater than the last entry's. Stopping the walk at the
        // first such entry therefore leaves every entry where the documented
        // moves leave it, ties included, and spares the deepest levels, which
        // are the ones that miss the cache.
        std::size_t hole = 0;
        for (;;) {
            const std::size_t left = 2 * hole + 1;
            const std::size_t right = left + 1;
            std::size_t child;
            if (right < size_) {
                const std::size_t ahead = prefetch_span * hole + prefetch_span - 1;
                if (ahead + prefetch_span < size_) {
                    for (std::size_t line = 0; line < prefetch_span; line += line_entries) {
                        TAVERLIN_PREFETCH(&at(ahead + line));
                    }
                }
                if constexpr (Arithmetic) {
                    child = right - static_cast<std::size_t>(at(left).key < at(right).key);
                } else {
                    child = at(left).key < at(right).key ? left : right;
                }
            } else if (left < size_) {
                child = left;
            } else {
                break;
            }
            if (at(child).key > tail.key) {
                break;
            }
            at(hole) = at(child);
            hole = child;
        }
        at(hole) = tail;
        return top;
    }

    static constexpr std::size_t line_bytes = 64;
    // The tail is read backwards, from entries pushed long ago.
    static constexpr std::size_t tail_ahead = 32;
    static constexpr std::size_t line_entries = line_bytes / sizeof(Entry) > 0 ? line_bytes / sizeof(Entry) : 1;
    // Descendants this many levels below the hole are fetched while it
    // sinks (2^levels entries, contiguous). Four levels (four lines) beat
    // three (two lines) by 7-10 % at 10^6 points; five (eight lines) lose.
    static constexpr std::size_t prefetch_span = std::size_t{1} << 4;

    Entry& at(std::size_t i) { return entries_[i + 1]; }

    // Moves the hole towards the root past every parent with a strictly
    // larger area and drops `entry` there. Equal areas never overtake each
    // other on the way up.
    void sift_up(std::size_t hole, const Entry& entry) {
        while (hole > 0) {
            const std::size_t parent = (hole - 1) / 2;
            if (at(parent).key <= entry.key) {
                break;
            }
            at(hole) = at(parent);
            hole = parent;
        }
        at(hole) = entry;
    }

    std::unique_ptr<Entry[]> storage_;  // default-initialised: untouched until used
    ChildPick pick_;
    Entry* entries_ = nullptr;
    std::size_t size_ = 0;
};

// Everything the removal loop reads or writes about one point, side by side:
// a removal touches a few points at random places in the series, and one
// cache line per point is far cheaper than one per array.
template <typename Index>
struct VwPoint {
    double time;
    double value;
    Index prev;     // current neighbours in the linked list of survivors
    Index next;
    Index version;  // entries carrying another version are stale
};

template <typename Index>
double vw_area(const VwPoint<Index>* points, std::size_t left, std::size_t current, std::size_t right) {
    const VwPoint<Index>& l = points[left];
    const VwPoint<Index>& c = points[current];
    const VwPoint<Index>& r = points[right];
    // The documented order: the two products, their difference, its
    // magnitude, then the factor 0.5. Ties between equal areas are common,
    // so even a last-bit difference would change which point goes first.
    const double cross = (r.value - l.value) * (c.time - l.time) - (r.time - l.time) * (c.value - l.value);
    return 0.5 * std::fabs(cross);
}

// The removal as a state that can be resumed: each call of remove_until
// carries on where the last one stopped, so that a caller who does not know
// in advance how many points to remove pays only for those it asks for.
template <typename Index>
class VwRemoval {
public:
    // The heap holds at most (n - 2) + 2 * `most_removed` entries: each
    // removal pushes at most two and stale ones leave only when they
    // surface. Its storage is untouched until used.
    VwRemoval(const SeriesView& series, double time_scale, std::size_t most_removed, ChildPick pick = ChildPick::BySize)
        : n_(series.size),
          storage_(new Point[series.size]),
          heap_((series.size - 2) + 2 * most_removed, pick),
          count_(n_) {
        // The ends are never removed, so their outward links (0 and n - 1)
        // are never followed.
        Point* points = storage_.get();
        // Neighbours' links are followed all over the series.
        advise_huge_pages(points, n_ * sizeof(Point));
        const TimeAxis axis = time_axis(series, time_scale);
        for (std::size_t i = 0; i < n_; ++i) {
            points[i].time = axis.at(series.timestamps[i]);
            points[i].value = series.values[i];
            points[i].prev = static_cast<Index>(i == 0 ? 0 : i - 1);
            points[i].next = static_cast<Index>(i == n_ - 1 ? n_ - 1 : i + 1);
            points[i].version = 0;
        }
        for (std::size_t current = 1; current + 1 < n_; ++current) {
            const double area = vw_area(points, current - 1, current, current + 1);
            heap_.push(typename Heap::Entry{area_key(area), static_cast<Index>(current), 0});
        }
    }

    // Removes points until `m` remain (never fewer than 2, never more than
    // the constructor allowed for). When `removed_order` is given, each
    // removed point's index is appended to it as it goes.
    void remove_until(std::size_t m, std::vector<std::size_t>* removed_order) {
        const std::size_t n = n_;
        Point* points = storage_.get();
        AreaHeap<Index>& heap = heap_;
        std::size_t count = count_;
        double largest_removed = largest_removed_;
        while (count > m) {
            // An entry is stale once its point has been re-pushed with a newer
            // area (or removed); updating it in place would need a position
            // index, so it is simply skipped when it surfaces.
            bool found = false;
            typename Heap::Entry entry{};
            while (!heap.empty()) {
                entry = heap.pop(points);
                if (entry.version == points[entry.index].version) {
                    found = true;
                    break;
                }
            }
            if (!found) {
                break;
            }

            const std::size_t current = entry.index;
            --count;
            // A current entry carries its point's present area.
            const double area = key_area(entry.key);
            if (area > largest_removed) {
                largest_removed = area;
            }
            if (removed_order != nullptr) {
                removed_order->push_back(current);
            }
            Point& point = points[current];
            point.version = removed;
            const std::size_t left = point.prev;
            const std::size_t right = point.next;
            points[left].next = static_cast<Index>(right);
            points[right].prev = static_cast<Index>(left);

            // A neighbour's new area is never allowed below the largest area
            // removed so far, which keeps the removed areas non-decreasing: a
            // point must not become cheaper to drop than one already dropped.
            // The left neighbour is pushed first; among equal areas the push
            // order decides which survives.
            if (left != 0) {
                const double raw = vw_area(points, points[left].prev, left, right);
                const double raised = largest_removed > raw ? largest_removed : raw;
                const Index stamp = ++points[left].version;
                heap.push(typename Heap::Entry{area_key(raised), static_cast<Index>(left), stamp});
            }
            if (right != n - 1) {
                const double raw = vw_area(points, left, right, points[right].next);
                const double raised = largest_removed > raw ? largest_removed : raw;
                const Index stamp = ++points[right].version;
                heap.push(typename Heap::Entry{area_key(raised), static_cast<Index>(right), stamp});
            }
        }
        count_ = count;
        largest_removed_ = largest_removed;
    }

    KeepMask survivors() const {
        KeepMask keep(n_);
        for (std::size_t i = 0; i < n_; ++i) {
            keep[i] = storage_[i].version != removed;
        }
        return keep;
    }

private:
    using Point = VwPoint<Index>;
    using Heap = AreaHeap<Index>;
    // A removed point's version: no entry ever carries it, as real versions
    // stay below n (a point's counter grows once per removed neighbour).
    static constexpr Index removed = std::numeric_limits<Index>::max();

    std::size_t n_;
    std::unique_ptr<Point[]> storage_;
    Heap heap_;
    std::size_t count_;
    double largest_removed_ = 0.0;
};

// Removes points until `m` remain and returns the survivors' mask.
template <typename Index>
KeepMask vw_select(const SeriesView& series, std::size_t m, double time_scale, ChildPick pick) {
    VwRemoval<Index> removal(series, time_scale, series.size - m, pick);
    removal.remove_until(m, nullptr);
    return removal.survivors();
}

}  // namespace

KeepMask simplify_vw(const SeriesView& series, std::uint64_t n_out, double time_scale) {
    return simplify_vw_with(series, n_out, time_scale, ChildPick::BySize);
}

KeepMask simplify_vw_with(const SeriesView& series, std::uint64_t n_out, double time_scale, ChildPick pick) {
    const std::size_t n = series.size;
    const std::uint64_t target = n_out < 2 ? 2 : n_out;
    if (target >= n) {
        return KeepMask(n, 1);
    }
    // From here on 2 <= target < n, so n >= 3 and there is an interior point.
    const auto m = static_cast<std::size_t>(target);
    if (n < std::numeric_limits<std::uint32_t>::max()) {
        return vw_select<std::uint32_t>(series, m, time_scale, pick);
    }
    return vw_select<std::uint64_t>(series, m, time_scale, pick);
}

// Either index width behind one interface: 32-bit indices halve the heap
// and the point records wherever the series allows them.
struct VwRemovalOrder::Engine {
    virtual ~Engine() = default;
    virtual void remove_until(std::size_t m, std::vector<std::size_t>& order) = 0;
};

namespace {

template <typename Index>
struct EngineOf final : VwRemovalOrder::Engine {
    EngineOf(const SeriesView& series, double time_scale) : removal(series, time_scale, series.size - 2) {}
    void remove_until(std::size_t m, std::vector<std::size_t>& order) override { removal.remove_until(m, &order); }
    VwRemoval<Index> removal;
};

}  // namespace

VwRemovalOrder::VwRemovalOrder(const SeriesView& series, double time_scale) : n_(series.size) {
    if (n_ < 3) {
        return;
    }
    if (n_ < std::numeric_limits<std::uint32_t>::max()) {
        engine_ = std::make_unique<EngineOf<std::uint32_t>>(series, time_scale);
    } else {
        engine_ = std::make_unique<EngineOf<std::uint64_t>>(series, time_scale);
    }
}

VwRemovalOrder::~VwRemovalOrder() = default;

const std::vector<std::size_t>& VwRemovalOrder::extend_to(std::size_t removed) {
    const std::size_t interior = n_ < 3 ? 0 : n_ - 2;
    removed = removed < interior ? removed : interior;
    if (removed > order_.size()) {
        order_.reserve(removed);
        engine_->remove_until(n_ - removed, order_);
    }
    return order_;
}

std::vector<std::size_t> vw_removal_order(const SeriesView& series, double time_scale) {
    VwRemovalOrder removal(series, time_scale);
    removal.extend_to(series.size);
    std::vector<std::size_t> order = removal.take();
    return order;
}

}  // namespace taverlin
