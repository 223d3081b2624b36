// Line simplifiers: Ramer-Douglas-Peucker, Visvalingam-Whyatt and RDP driven
// by a target point count.
//
// Every decision here is an exact floating-point comparison (a distance
// against epsilon, one area against another), and compressed streams must be
// reproducible across builds. The arithmetic is therefore written out in one
// fixed order and must be kept that way: reassociating a sum, fusing a
// multiply-add or replacing a division by a reciprocal multiplication can move
// a value across a threshold or reorder a tie, and change which points
// survive. The file is built with -ffp-contract=off for the same reason.
// Speed comes from organising the work (vector lanes, one shared split tree,
// flat heap storage), never from changing an operation.
//
// tests/native/plain.h keeps the straightforward versions, and the
// differential test compares both on generated series.

#include "simplify.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace taverlin {

namespace {

// ---------------------------------------------------------------------------
// Ramer-Douglas-Peucker: the farthest-point scan
// ---------------------------------------------------------------------------

// The farthest interior point of one segment and its distance. A segment
// whose every distance is 0 or NaN reports distance 0 at first + 1.
struct Farthest {
    double distance;
    std::size_t index;
};

// Distances are computed a block at a time into a small stack buffer: the
// vector loop cannot pick "the first strictly greater" element, so it keeps
// the block's squared distances and their maximum, and the block is searched
// afterwards only when it beats every earlier block.
constexpr std::size_t block_size = 512;

// The smallest double whose square root rounds to sqrt(x). Square root is
// monotonic, so a point's distance equals the block's best distance exactly
// when its squared distance is at least this bound (and at most the maximum).
// Comparing squared values alone would not do: two different squares can
// share one rounded root, and then the earlier point must win the tie.
double smallest_square_with_root_of(double x) {
    const double root = std::sqrt(x);
    double bound = x;
    while (bound > 0.0) {
        const double below = std::nextafter(bound, 0.0);
        if (std::sqrt(below) != root) {
            break;
        }
        bound = below;
    }
    return bound;
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define TAVERLIN_VECTOR_SCAN 1
#define TAVERLIN_INLINE inline __attribute__((always_inline))
#else
#define TAVERLIN_VECTOR_SCAN 0
#define TAVERLIN_INLINE inline
#endif

// One lane's work, also used for the tail of a block: the squared distance of
// point i from the closed segment, term by term in the documented order.
// `f < 0 ? 0 : f` keeps a NaN, as the comparison is false for it.
TAVERLIN_INLINE double squared_distance_to_segment(double ti, double vi, double t_first, double v_first,
                                                   double dt, double dv, double length_sq) {
    double f = ((vi - v_first) * dv + (ti - t_first) * dt) / length_sq;
    f = f < 0.0 ? 0.0 : f;
    f = f > 1.0 ? 1.0 : f;
    const double ev = vi - (v_first + f * dv);
    const double et = ti - (t_first + f * dt);
    return ev * ev + et * et;
}

TAVERLIN_INLINE double squared_distance_to_point(double ti, double vi, double t_first, double v_first) {
    const double ev = vi - v_first;
    const double et = ti - t_first;
    return ev * ev + et * et;
}

// The scan, written once over a GCC vector type of `Lanes` doubles and
// instantiated below for SSE2 and AVX2. Vector division and square root are
// correctly rounded like their scalar forms, so each lane computes exactly
// what the scalar formula computes; FMA is never enabled, and contraction is
// off, so no multiply-add is fused.
template <typename Vec, int Lanes>
TAVERLIN_INLINE Farthest scan_segment(const double* time, const double* value, std::size_t first,
                                      std::size_t last) {
    const double t_first = time[first];
    const double v_first = value[first];
    const double dt = time[last] - t_first;
    const double dv = value[last] - v_first;
    const double length_sq = dt * dt + dv * dv;

    Vec vt_first, vv_first, vdt, vdv, vlength_sq, zero, one;
    for (int lane = 0; lane < Lanes; ++lane) {
        vt_first[lane] = t_first;
        vv_first[lane] = v_first;
        vdt[lane] = dt;
        vdv[lane] = dv;
        vlength_sq[lane] = length_sq;
        zero[lane] = 0.0;
        one[lane] = 1.0;
    }

    alignas(64) double squares[block_size];
    Farthest best{0.0, first + 1};
    for (std::size_t begin = first + 1; begin < last; begin += block_size) {
        const std::size_t count = std::min(block_size, last - begin);
        const double* t = time + begin;
        const double* v = value + begin;
        // Running maximum from 0 with `x > m ? x : m`: a NaN never replaces it.
        Vec vmax = zero;
        std::size_t i = 0;
        if (length_sq != 0.0) {
            for (; i + Lanes <= count; i += Lanes) {
                Vec ti, vi;
                std::memcpy(&ti, t + i, sizeof ti);
                std::memcpy(&vi, v + i, sizeof vi);
                Vec f = ((vi - vv_first) * vdv + (ti - vt_first) * vdt) / vlength_sq;
                f = f < zero ? zero : f;
                f = f > one ? one : f;
                const Vec ev = vi - (vv_first + f * vdv);
                const Vec et = ti - (vt_first + f * vdt);
                const Vec x = ev * ev + et * et;
                std::memcpy(squares + i, &x, sizeof x);
                vmax = x > vmax ? x : vmax;
            }
            for (; i < count; ++i) {
                squares[i] = squared_distance_to_segment(t[i], v[i], t_first, v_first, dt, dv, length_sq);
            }
        } else {
            // Both ends coincide in the plane: distances to that one point.
            for (; i + Lanes <= count; i += Lanes) {
                Vec ti, vi;
                std::memcpy(&ti, t + i, sizeof ti);
                std::memcpy(&vi, v + i, sizeof vi);
                const Vec ev = vi - vv_first;
                const Vec et = ti - vt_first;
                const Vec x = ev * ev + et * et;
                std::memcpy(squares + i, &x, sizeof x);
                vmax = x > vmax ? x : vmax;
            }
            for (; i < count; ++i) {
                squares[i] = squared_distance_to_point(t[i], v[i], t_first, v_first);
            }
        }
        double block_max = 0.0;
        for (int lane = 0; lane < Lanes; ++lane) {
            block_max = vmax[lane] > block_max ? vmax[lane] : block_max;
        }
        for (std::size_t j = count - count % Lanes; j < count; ++j) {
            block_max = squares[j] > block_max ? squares[j] : block_max;
        }
        // Strictly greater, as in the one-point-at-a-time rule: an equal
        // distance in a later block never displaces an earlier point.
        const double distance = std::sqrt(block_max);
        if (distance > best.distance) {
            const double bound = smallest_square_with_root_of(block_max);
            std::size_t j = 0;
            while (!(squares[j] >= bound)) {
                ++j;
            }
            best.distance = distance;
            best.index = begin + j;
        }
    }
    return best;
}

using ScanFunction = Farthest (*)(const double*, const double*, std::size_t, std::size_t);

#if TAVERLIN_VECTOR_SCAN
typedef double Double2 __attribute__((vector_size(16)));
typedef double Double4 __attribute__((vector_size(32)));

Farthest scan_sse2(const double* time, const double* value, std::size_t first, std::size_t last) {
    return scan_segment<Double2, 2>(time, value, first, last);
}

// AVX2 without FMA: only wider lanes, the same operations.
__attribute__((target("avx2"))) Farthest scan_avx2(const double* time, const double* value, std::size_t first,
                                                   std::size_t last) {
    return scan_segment<Double4, 4>(time, value, first, last);
}

// Chosen once per process; the thread-safe static keeps concurrent first
// calls from racing on the processor probe.
ScanFunction pick_scan() {
    static const ScanFunction chosen = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") ? scan_avx2 : scan_sse2;
    }();
    return chosen;
}
#else
Farthest scan_scalar(const double* time, const double* value, std::size_t first, std::size_t last) {
    const double t_first = time[first];
    const double v_first = value[first];
    const double dt = time[last] - t_first;
    const double dv = value[last] - v_first;
    const double length_sq = dt * dt + dv * dv;
    Farthest best{0.0, first + 1};
    for (std::size_t i = first + 1; i < last; ++i) {
        const double x = length_sq != 0.0
                             ? squared_distance_to_segment(time[i], value[i], t_first, v_first, dt, dv, length_sq)
                             : squared_distance_to_point(time[i], value[i], t_first, v_first);
        const double distance = std::sqrt(x);
        if (distance > best.distance) {
            best = Farthest{distance, i};
        }
    }
    return best;
}

ScanFunction pick_scan() { return scan_scalar; }
#endif

// ---------------------------------------------------------------------------
// Ramer-Douglas-Peucker: selection
// ---------------------------------------------------------------------------

// A pending piece of the polyline: the points strictly between `first` and
// `last` are still undecided, both ends are already kept.
struct Segment {
    std::size_t first;
    std::size_t last;
};

// Fills `time` with the stretched time axis. Timestamps are converted to
// double before any subtraction so that differences are taken between the
// very floats that positions are built from. Shift first, then one
// multiplication by a precomputed factor: dividing each point by the span
// instead would round differently.
// When the series has no measurable width (all timestamps round to one
// float) or the scale is unusable, the raw converted times are kept; for a
// validated series every time difference is then 0 and only values separate
// the points.
std::vector<double> rdp_time_axis(const SeriesView& series, double time_scale) {
    const std::size_t n = series.size;
    const std::int64_t* timestamps = series.timestamps;
    std::vector<double> time(n);
    const double origin = static_cast<double>(timestamps[0]);
    const double span = static_cast<double>(timestamps[n - 1]) - origin;
    if (span > 0.0 && time_scale > 0.0) {
        const double scale = time_scale / span;
        for (std::size_t i = 0; i < n; ++i) {
            time[i] = (static_cast<double>(timestamps[i]) - origin) * scale;
        }
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            time[i] = static_cast<double>(timestamps[i]);
        }
    }
    return time;
}

// One RDP selection into `keep` (n zero flags). Requires n >= 3.
void rdp_select(const double* time, const double* value, std::size_t n, double epsilon, KeepMask& keep) {
    const ScanFunction scan = pick_scan();
    keep[0] = 1;
    keep[n - 1] = 1;
    std::vector<Segment> stack;
    stack.push_back(Segment{0, n - 1});
    while (!stack.empty()) {
        const Segment segment = stack.back();
        stack.pop_back();
        if (segment.first + 1 >= segment.last) {
            continue;
        }
        const Farthest farthest = scan(time, value, segment.first, segment.last);
        if (farthest.distance > epsilon) {
            keep[farthest.index] = 1;
            // Each half depends only on its own ends, so the order does not
            // affect the result; pushing the right half last takes it next.
            stack.push_back(Segment{segment.first, farthest.index});
            stack.push_back(Segment{farthest.index, segment.last});
        }
    }
}

// ---------------------------------------------------------------------------
// RDP-N: one split tree for every trial tolerance
// ---------------------------------------------------------------------------

// Where RDP splits a segment depends only on the segment's two ends, never
// on the tolerance. So every trial of the bisection walks the same tree of
// splits; it only stops at a different depth. A split is kept at tolerance
// e exactly when its own distance and every ancestor's exceed e, that is when
// its `reach` (the smallest distance on its path from the root) exceeds e.
// The tree is expanded lazily, largest reach first, and only as far as the
// trials need; a trial whose count already exceeds the target stops early.
class SplitTree {
public:
    SplitTree(const double* time, const double* value, std::size_t n)
        : time_(time), value_(value), n_(n), scan_(pick_scan()) {
        add(0, n - 1, std::numeric_limits<double>::infinity());
    }

    // Creates every split whose reach exceeds `tolerance`, unless more than
    // `limit` points turn out to be kept first. Returns the number of points
    // kept at `tolerance`, or some number above `limit`. Splits whose reach
    // does not exceed `floor` are never created: the search has ruled out
    // every tolerance at or below it.
    std::size_t expand(double tolerance, std::size_t limit, double floor) {
        std::size_t kept = 2;
        for (const double reach : reaches_) {
            kept += reach > tolerance;
        }
        floor_ = floor;
        while (kept <= limit && !frontier_.empty() && nodes_[frontier_.front()].reach > tolerance) {
            std::pop_heap(frontier_.begin(), frontier_.end(), ByReach{&nodes_});
            const Node node = nodes_[frontier_.back()];
            frontier_.pop_back();
            kept += add(node.first, node.split, node.reach) > tolerance;
            kept += add(node.split, node.last, node.reach) > tolerance;
        }
        return kept;
    }

    // Drops splits that can no longer matter: everything at or below a
    // tolerance the search has rejected.
    void forget_below(double floor) {
        std::size_t kept = 0;
        for (const double reach : reaches_) {
            if (reach > floor) {
                reaches_[kept++] = reach;
            }
        }
        reaches_.resize(kept);
    }

    // The mask of one RDP run at `tolerance`; every split kept there must
    // already exist (expand was run to completion for it).
    KeepMask mask(double tolerance) const {
        KeepMask keep(n_, 0);
        keep[0] = 1;
        keep[n_ - 1] = 1;
        for (const Node& node : nodes_) {
            if (node.reach > tolerance) {
                keep[node.split] = 1;
            }
        }
        return keep;
    }

private:
    struct Node {
        std::size_t first;
        std::size_t last;
        std::size_t split;
        double reach;
    };
    struct ByReach {
        const std::vector<Node>* nodes;
        bool operator()(std::size_t a, std::size_t b) const { return (*nodes)[a].reach < (*nodes)[b].reach; }
    };

    // Scans a new segment and records its split. Returns its reach, or 0
    // when it has no interior point or cannot matter.
    double add(std::size_t first, std::size_t last, double parent_reach) {
        if (first + 1 >= last) {
            return 0.0;
        }
        const Farthest farthest = scan_(time_, value_, first, last);
        const double reach = farthest.distance < parent_reach ? farthest.distance : parent_reach;
        if (!(reach > floor_)) {
            return 0.0;
        }
        nodes_.push_back(Node{first, last, farthest.index, reach});
        reaches_.push_back(reach);
        frontier_.push_back(nodes_.size() - 1);
        std::push_heap(frontier_.begin(), frontier_.end(), ByReach{&nodes_});
        return reach;
    }

    const double* time_;
    const double* value_;
    std::size_t n_;
    ScanFunction scan_;
    double floor_ = -std::numeric_limits<double>::infinity();
    std::vector<Node> nodes_;
    std::vector<double> reaches_;          // reaches of nodes that can still count
    std::vector<std::size_t> frontier_;    // created, not yet expanded; max-heap by reach
};

std::size_t count_kept(const KeepMask& mask) {
    std::size_t kept = 0;
    for (const std::uint8_t flag : mask) {
        kept += flag != 0;
    }
    return kept;
}

// The documented search with a separate RDP run per trial, for scales the
// tree's bookkeeping does not cover (not positive, or not finite). The
// pipeline never passes such a scale.
KeepMask rdpn_by_runs(const double* time, const double* value, std::size_t n, std::uint64_t target,
                      double time_scale) {
    double hi = time_scale;
    KeepMask best(n, 0);
    rdp_select(time, value, n, hi, best);
    if (count_kept(best) > target) {
        std::fill(best.begin(), best.end(), std::uint8_t{0});
        best[0] = 1;
        best[n - 1] = 1;
    }
    double lo = 0.0;
    for (int budget = 50; budget > 0; --budget) {
        const double mid = (lo + hi) * 0.5;
        KeepMask trial(n, 0);
        rdp_select(time, value, n, mid, trial);
        if (count_kept(trial) <= target) {
            best.swap(trial);
            hi = mid;
        } else {
            lo = mid;
        }
        if (hi > 0.0 && (hi - lo) / hi < 1e-9) {
            break;
        }
    }
    return best;
}

// ---------------------------------------------------------------------------
// Visvalingam-Whyatt
// ---------------------------------------------------------------------------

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
// one, and prefetching three levels down while a hole sinks.
template <typename Index>
class AreaHeap {
public:
    struct Entry {
        std::uint64_t key;  // the area's bit pattern: areas are never negative,
                            // so unsigned order is numeric order, +inf and NaN last
        Index index;
        Index version;
    };

    explicit AreaHeap(std::size_t capacity) : storage_(new Entry[capacity + 1 + line_entries]) {
        // Align the unused slot 0 to a cache line: sibling pairs 2h+1, 2h+2
        // then sit at slots 2h+2, 2h+3 of one line.
        auto address = reinterpret_cast<std::uintptr_t>(storage_.get());
        const std::size_t skew = (line_bytes - address % line_bytes) % line_bytes / sizeof(Entry);
        entries_ = storage_.get() + skew;
        advise_huge_pages(entries_, capacity + 1);
    }

    bool empty() const { return size_ == 0; }

    void push(const Entry& entry) { sift_up(size_++, entry); }

    // `points` is only prefetched: the caller reads the popped point's
    // record next, and the fetch overlaps the walk down the heap.
    template <typename Point>
    Entry pop(const Point* points) {
        const Entry top = at(0);
        __builtin_prefetch(points + top.index);
        const Entry tail = at(--size_);
        if (size_ > tail_ahead) {
            __builtin_prefetch(&at(size_ - tail_ahead));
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
                        __builtin_prefetch(&at(ahead + line));
                    }
                }
                child = at(left).key < at(right).key ? left : right;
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

private:
    static constexpr std::size_t line_bytes = 64;
    // The tail is read backwards, from entries pushed long ago.
    static constexpr std::size_t tail_ahead = 32;
    static constexpr std::size_t line_entries = line_bytes / sizeof(Entry) > 0 ? line_bytes / sizeof(Entry) : 1;
    // Descendants this many levels below the hole are fetched while it
    // sinks (2^levels entries, contiguous).
    static constexpr std::size_t prefetch_span = std::size_t{1} << 3;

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

    // A large heap is walked from root to leaf at random: huge pages spare
    // most of the TLB misses. Advice only; ignored where unsupported.
    static void advise_huge_pages(Entry* begin, std::size_t count) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
        constexpr std::uintptr_t huge = std::uintptr_t{1} << 21;
        const auto first = (reinterpret_cast<std::uintptr_t>(begin) + huge - 1) & ~(huge - 1);
        const auto last = (reinterpret_cast<std::uintptr_t>(begin + count)) & ~(huge - 1);
        if (last > first) {
            madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
        }
#else
        (void)begin;
        (void)count;
#endif
    }

    std::unique_ptr<Entry[]> storage_;  // default-initialised: untouched until used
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

template <typename Index>
KeepMask vw_select(const SeriesView& series, std::size_t m, double time_scale) {
    const std::size_t n = series.size;
    using Point = VwPoint<Index>;
    // A removed point's version: no entry ever carries it, as real versions
    // stay below n (a point's counter grows once per removed neighbour).
    constexpr Index removed = std::numeric_limits<Index>::max();

    // Same plane as RDP, but the shift by the first timestamp is applied
    // whether or not the series is stretched, and an unusable scale counts
    // as 1. The ends are never removed, so their outward links (0 and n - 1)
    // are never followed.
    std::unique_ptr<Point[]> storage(new Point[n]);
    Point* points = storage.get();
    const double origin = static_cast<double>(series.timestamps[0]);
    const double width_ns = static_cast<double>(series.timestamps[n - 1]) - origin;
    const double width = time_scale > 0.0 ? time_scale : 1.0;
    const double scale = width_ns > 0.0 ? width / width_ns : 1.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double shifted = static_cast<double>(series.timestamps[i]) - origin;
        points[i].time = width_ns > 0.0 ? shifted * scale : shifted;
        points[i].value = series.values[i];
        points[i].prev = static_cast<Index>(i == 0 ? 0 : i - 1);
        points[i].next = static_cast<Index>(i == n - 1 ? n - 1 : i + 1);
        points[i].version = 0;
    }

    // Each removal pushes at most two entries and stale ones leave only when
    // they surface, so the heap never outgrows this.
    using Heap = AreaHeap<Index>;
    Heap heap((n - 2) + 2 * (n - m));
    for (std::size_t current = 1; current + 1 < n; ++current) {
        const double area = vw_area(points, current - 1, current, current + 1);
        heap.push(typename Heap::Entry{area_key(area), static_cast<Index>(current), 0});
    }

    std::size_t count = n;
    double largest_removed = 0.0;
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

    KeepMask keep(n);
    for (std::size_t i = 0; i < n; ++i) {
        keep[i] = points[i].version != removed;
    }
    return keep;
}

}  // namespace

KeepMask simplify_rdp(const SeriesView& series, double epsilon, double time_scale) {
    const std::size_t n = series.size;
    // Every segment's best distance starts at 0, which already exceeds a
    // negative tolerance: every point is kept, one split at a time. Saying
    // so at once spares quadratic work on flat or collinear stretches.
    if (epsilon < 0.0) {
        return KeepMask(n, 1);
    }
    KeepMask keep(n, 0);
    if (n == 0) {
        return keep;
    }
    keep[0] = 1;
    if (n == 1) {
        return keep;
    }
    keep[n - 1] = 1;
    // No distance is strictly greater than NaN or +inf: only the ends stay.
    if (n == 2 || !(epsilon < std::numeric_limits<double>::infinity())) {
        return keep;
    }
    const std::vector<double> time = rdp_time_axis(series, time_scale);
    rdp_select(time.data(), series.values, n, epsilon, keep);
    return keep;
}

KeepMask simplify_vw(const SeriesView& series, std::uint64_t n_out, double time_scale) {
    const std::size_t n = series.size;
    const std::uint64_t target = n_out < 2 ? 2 : n_out;
    if (target >= n) {
        return KeepMask(n, 1);
    }
    // From here on 2 <= target < n, so n >= 3 and there is an interior point.
    const auto m = static_cast<std::size_t>(target);
    if (n < std::numeric_limits<std::uint32_t>::max()) {
        return vw_select<std::uint32_t>(series, m, time_scale);
    }
    return vw_select<std::uint64_t>(series, m, time_scale);
}

KeepMask simplify_rdpn(const SeriesView& series, std::uint64_t n_out, double time_scale) {
    const std::size_t n = series.size;
    const std::uint64_t target = n_out < 2 ? 2 : n_out;
    if (target >= n) {
        return KeepMask(n, 1);
    }
    // Here n >= 3. The time axis depends only on the series, so every trial
    // shares it; only the tolerance changes.
    const std::vector<double> time = rdp_time_axis(series, time_scale);
    if (!(time_scale > 0.0 && time_scale < std::numeric_limits<double>::infinity())) {
        return rdpn_by_runs(time.data(), series.values, n, target, time_scale);
    }
    const auto limit = static_cast<std::size_t>(target);
    SplitTree tree(time.data(), series.values, n);

    // In the stretched plane no distance exceeds the value range, which
    // time_scale covers, so this first mask normally holds just the two ends;
    // its splits are all created. A squared distance can overflow to +inf,
    // though (values beyond about 1e154 on timestamps that share one float),
    // and +inf exceeds every finite tolerance, so that mask may hold more
    // than the target: the search then starts from the two ends alone, which
    // it holds whenever nothing overflows.
    double hi = time_scale;
    double lo = 0.0;
    bool ends_only = tree.expand(hi, std::numeric_limits<std::size_t>::max(), lo) > limit;
    int budget = 50;
    for (;;) {
        const double mid = (lo + hi) * 0.5;
        // Equal to the target is accepted, and the search keeps going for a
        // smaller tolerance: RDP counts can skip values, so the smallest
        // accepted tolerance is the one that keeps the most detail.
        if (tree.expand(mid, limit, lo) <= limit) {
            hi = mid;
            ends_only = false;
        } else {
            lo = mid;
            tree.forget_below(lo);
        }
        if (hi > 0.0 && (hi - lo) / hi < 1e-9) {
            break;
        }
        --budget;
        if (budget == 0) {
            break;
        }
    }
    if (ends_only) {
        KeepMask keep(n, 0);
        keep[0] = 1;
        keep[n - 1] = 1;
        return keep;
    }
    return tree.mask(hi);
}

}  // namespace taverlin
