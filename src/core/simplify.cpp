// Line simplifiers: Ramer-Douglas-Peucker, Visvalingam-Whyatt and RDP driven
// by a target point count.
//
// Every decision here is an exact floating-point comparison (a distance
// against epsilon, one area against another), and compressed streams must be
// reproducible across builds. The arithmetic is therefore written out in one
// fixed order and must be kept that way: reassociating a sum, fusing a
// multiply-add or replacing sqrt by a squared comparison can move a value
// across a threshold or reorder a tie, and change which points survive. The
// file is built with -ffp-contract=off for the same reason.

#include "simplify.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace taverlin {

namespace {

// ---------------------------------------------------------------------------
// Ramer-Douglas-Peucker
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
void build_rdp_time_axis(const SeriesView& series, double time_scale,
                         std::vector<double>& time) {
    const std::size_t n = series.size;
    time.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        time[i] = static_cast<double>(series.timestamps[i]);
    }
    const double origin = time[0];
    const double span = time[n - 1] - origin;
    if (span > 0.0 && time_scale > 0.0) {
        const double scale = time_scale / span;
        for (std::size_t i = 0; i < n; ++i) {
            time[i] = (time[i] - origin) * scale;
        }
    }
}

// Runs one RDP selection over a prepared time axis. `keep` must hold n zero
// flags and `stack` must be empty; both are passed in so that the tolerance
// search can reuse their storage across its trial runs. Returns the number of
// flags set. Requires n >= 3.
std::size_t rdp_select(const double* time, const double* value, std::size_t n,
                       double epsilon, std::vector<Segment>& stack,
                       KeepMask& keep) {
    keep[0] = 1;
    keep[n - 1] = 1;
    std::size_t kept = 2;

    stack.push_back(Segment{0, n - 1});
    while (!stack.empty()) {
        const Segment segment = stack.back();
        stack.pop_back();
        const std::size_t first = segment.first;
        const std::size_t last = segment.last;
        if (first + 1 >= last) {
            continue;
        }

        const double t_first = time[first];
        const double v_first = value[first];
        const double dt = time[last] - t_first;
        const double dv = value[last] - v_first;
        const double length_sq = dt * dt + dv * dv;

        // Starting at 0 with a strict `>` means: the lowest index wins a tie,
        // a NaN distance never wins, and a segment whose points all lie on it
        // reports 0 (so epsilon 0 keeps nothing in between).
        double best_distance = 0.0;
        std::size_t best = first + 1;
        if (length_sq != 0.0) {
            for (std::size_t i = first + 1; i < last; ++i) {
                const double ti = time[i];
                const double vi = value[i];
                // Distance to the closed segment, not the infinite line: the
                // projection parameter is clamped so that points beyond an end
                // are measured to that end.
                double f = ((vi - v_first) * dv + (ti - t_first) * dt) / length_sq;
                if (f < 0.0) {
                    f = 0.0;
                }
                if (f > 1.0) {
                    f = 1.0;
                }
                const double ev = vi - (v_first + f * dv);
                const double et = ti - (t_first + f * dt);
                const double distance = std::sqrt(ev * ev + et * et);
                if (distance > best_distance) {
                    best_distance = distance;
                    best = i;
                }
            }
        } else {
            // Both ends coincide in the plane: the segment is a point.
            for (std::size_t i = first + 1; i < last; ++i) {
                const double ev = value[i] - v_first;
                const double et = time[i] - t_first;
                const double distance = std::sqrt(ev * ev + et * et);
                if (distance > best_distance) {
                    best_distance = distance;
                    best = i;
                }
            }
        }

        if (best_distance > epsilon) {
            keep[best] = 1;
            ++kept;
            // Each half depends only on its own ends, so the order does not
            // affect the result; pushing the right half last takes it next.
            stack.push_back(Segment{first, best});
            stack.push_back(Segment{best, last});
        }
    }
    return kept;
}

// ---------------------------------------------------------------------------
// Visvalingam-Whyatt
// ---------------------------------------------------------------------------

// A heap entry. The area is stored as its IEEE bit pattern: areas are never
// negative, so unsigned comparison of the bits is numeric order that also
// places +inf and NaN deterministically at the back.
struct AreaEntry {
    std::uint64_t key;
    std::size_t index;
    std::uint64_t version;
};

std::uint64_t area_key(double area) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &area, sizeof bits);
    return bits;
}

// Effective area of `current` between its neighbours, in exactly this order:
// the two products, their difference, its magnitude, then the factor 0.5.
// Ties between equal areas are common, so even a last-bit difference would
// change which point goes first.
double triangle_area(const double* time, const double* value, std::size_t left,
                     std::size_t current, std::size_t right) {
    const double cross = (value[right] - value[left]) * (time[current] - time[left]) -
                         (time[right] - time[left]) * (value[current] - value[left]);
    return 0.5 * std::fabs(cross);
}

// Moves the hole at `hole` towards the root past every parent with a strictly
// larger area and drops `entry` there. Equal areas never overtake each other
// on the way up.
void heap_sift_up(std::vector<AreaEntry>& heap, std::size_t hole, const AreaEntry& entry) {
    while (hole > 0) {
        const std::size_t parent = (hole - 1) / 2;
        if (heap[parent].key <= entry.key) {
            break;
        }
        heap[hole] = heap[parent];
        hole = parent;
    }
    heap[hole] = entry;
}

// The exact push and pop rules are part of the result: equal areas are
// ordered only by where these moves leave them, and the surviving points
// depend on that order. A library heap is free to break ties differently, so
// this one is kept by hand.
void heap_push(std::vector<AreaEntry>& heap, const AreaEntry& entry) {
    heap.push_back(entry);
    heap_sift_up(heap, heap.size() - 1, entry);
}

AreaEntry heap_pop(std::vector<AreaEntry>& heap) {
    const AreaEntry top = heap[0];
    const AreaEntry tail = heap.back();
    heap.pop_back();
    const std::size_t size = heap.size();
    if (size == 0) {
        return top;
    }
    // Walk the hole down to a leaf, preferring the right child unless the
    // left is strictly smaller, then settle the former last entry there.
    std::size_t hole = 0;
    for (;;) {
        const std::size_t left = 2 * hole + 1;
        const std::size_t right = left + 1;
        if (right < size) {
            const std::size_t child = heap[left].key < heap[right].key ? left : right;
            heap[hole] = heap[child];
            hole = child;
        } else {
            if (left < size) {
                heap[hole] = heap[left];
                hole = left;
            }
            break;
        }
    }
    heap_sift_up(heap, hole, tail);
    return top;
}

}  // namespace

KeepMask simplify_rdp(const SeriesView& series, double epsilon, double time_scale) {
    const std::size_t n = series.size;
    KeepMask keep(n, 0);
    if (n == 0) {
        return keep;
    }
    keep[0] = 1;
    if (n == 1) {
        return keep;
    }
    keep[n - 1] = 1;
    if (n == 2) {
        return keep;
    }

    std::vector<double> time;
    build_rdp_time_axis(series, time_scale, time);
    std::vector<Segment> stack;
    rdp_select(time.data(), series.values, n, epsilon, stack, keep);
    return keep;
}

KeepMask simplify_vw(const SeriesView& series, std::uint64_t n_out, double time_scale) {
    const std::size_t n = series.size;
    const std::uint64_t target = n_out < 2 ? 2 : n_out;
    if (target >= n) {
        return KeepMask(n, 1);
    }
    // From here on 2 <= target < n, so n >= 3 and there is an interior point.
    const std::size_t m = static_cast<std::size_t>(target);
    const double* value = series.values;

    // Same plane as RDP, but the shift by the first timestamp is applied
    // whether or not the series is stretched, and an unusable scale counts
    // as 1.
    std::vector<double> time(n);
    for (std::size_t i = 0; i < n; ++i) {
        time[i] = static_cast<double>(series.timestamps[i]);
    }
    const double origin = time[0];
    for (std::size_t i = 0; i < n; ++i) {
        time[i] = time[i] - origin;
    }
    const double width = time_scale > 0.0 ? time_scale : 1.0;
    if (time[n - 1] > 0.0) {
        const double scale = width / time[n - 1];
        for (std::size_t i = 0; i < n; ++i) {
            time[i] = time[i] * scale;
        }
    }

    // Doubly linked list over the surviving points. The ends are never
    // removed, so their outward links are never followed.
    std::vector<std::size_t> prev(n);
    std::vector<std::size_t> next(n);
    for (std::size_t i = 0; i < n; ++i) {
        prev[i] = i == 0 ? 0 : i - 1;
        next[i] = i == n - 1 ? n - 1 : i + 1;
    }

    std::vector<double> area(n, 0.0);
    std::vector<std::uint64_t> version(n, 0);

    // Each removal pushes at most two entries and stale ones leave only when
    // they surface, so the heap never outgrows this and never reallocates.
    std::vector<AreaEntry> heap;
    heap.reserve((n - 2) + 2 * (n - m));
    for (std::size_t current = 1; current + 1 < n; ++current) {
        area[current] = triangle_area(time.data(), value, current - 1, current, current + 1);
        heap_push(heap, AreaEntry{area_key(area[current]), current, 0});
    }

    KeepMask keep(n, 1);
    std::size_t count = n;
    double largest_removed = 0.0;
    while (count > m) {
        // An entry is stale once its point has been re-pushed with a newer
        // area (or removed); updating it in place would need a position
        // index, so it is simply skipped when it surfaces.
        bool found = false;
        AreaEntry entry{};
        while (!heap.empty()) {
            entry = heap_pop(heap);
            if (entry.version == version[entry.index]) {
                found = true;
                break;
            }
        }
        if (!found) {
            break;
        }

        const std::size_t current = entry.index;
        --count;
        if (area[current] > largest_removed) {
            largest_removed = area[current];
        }
        keep[current] = 0;

        const std::size_t left = prev[current];
        const std::size_t right = next[current];
        next[left] = right;
        prev[right] = left;

        // A neighbour's new area is never allowed below the largest area
        // removed so far, which keeps the removed areas non-decreasing: a
        // point must not become cheaper to drop than one already dropped.
        // The left neighbour is pushed first; among equal areas the push
        // order decides which survives.
        if (left != 0) {
            const double raw = triangle_area(time.data(), value, prev[left], left, right);
            area[left] = largest_removed > raw ? largest_removed : raw;
            ++version[left];
            heap_push(heap, AreaEntry{area_key(area[left]), left, version[left]});
        }
        if (right != n - 1) {
            const double raw = triangle_area(time.data(), value, left, right, next[right]);
            area[right] = largest_removed > raw ? largest_removed : raw;
            ++version[right];
            heap_push(heap, AreaEntry{area_key(area[right]), right, version[right]});
        }
    }
    return keep;
}

KeepMask simplify_rdpn(const SeriesView& series, std::uint64_t n_out, double time_scale) {
    const std::size_t n = series.size;
    const std::uint64_t target = n_out < 2 ? 2 : n_out;
    if (target >= n) {
        return KeepMask(n, 1);
    }
    // Here n >= 3. The time axis and the work stack depend only on the
    // series, so every trial run shares them; only the tolerance changes.
    std::vector<double> time;
    build_rdp_time_axis(series, time_scale, time);
    std::vector<Segment> stack;

    // In the stretched plane no distance exceeds the value range, which
    // time_scale covers, so this first mask normally holds just the two ends.
    // It is taken as the answer without looking at its count.
    double hi = time_scale;
    KeepMask best(n, 0);
    const std::size_t first_count = rdp_select(time.data(), series.values, n, hi, stack, best);
    // A squared distance can overflow to +inf (values beyond about 1e154 on
    // timestamps that share one float), and +inf exceeds every finite
    // tolerance, so that mask may hold more than the target. The two ends
    // alone, which it holds whenever nothing overflows, meet any target.
    if (first_count > target) {
        std::fill(best.begin(), best.end(), std::uint8_t{0});
        best[0] = 1;
        best[n - 1] = 1;
    }

    // The trial mask and `best` are the only two masks; an accepted trial
    // swaps buffers with `best` instead of allocating a new one.
    KeepMask trial(n, 0);
    double lo = 0.0;
    int budget = 50;
    for (;;) {
        const double mid = (lo + hi) * 0.5;
        std::fill(trial.begin(), trial.end(), std::uint8_t{0});
        const std::size_t count = rdp_select(time.data(), series.values, n, mid, stack, trial);
        // Equal to the target is accepted, and the search keeps going for a
        // smaller tolerance: RDP counts can skip values, so the smallest
        // accepted tolerance is the one that keeps the most detail.
        if (count <= target) {
            best.swap(trial);
            hi = mid;
        } else {
            lo = mid;
        }
        if (hi > 0.0 && (hi - lo) / hi < 1e-9) {
            break;
        }
        --budget;
        if (budget == 0) {
            break;
        }
    }
    return best;
}

}  // namespace taverlin
