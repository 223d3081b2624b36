// Straightforward versions of the simplifiers and of the stream encoder, kept
// only as oracles for the optimised core (the decoder's oracle is
// reference_decoder.h, shared with the fuzz targets). Each follows the documented steps
// one by one, with no shortcut, no vectorisation and no shared work between
// calls, so that a reader can check it against the description line by line.
// Never linked into the module.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/types.h"

namespace plain {

using taverlin::KeepMask;
using taverlin::SeriesView;

// Works on an explicit stack of index ranges. In each range it finds the interior point farthest
// from the segment joining the ends, and if that distance exceeds epsilon, keeps the point and
// splits the range there. The two ends are kept before the search starts, so 0, 1 and 2 points
// return early with everything kept.
inline KeepMask rdp(const SeriesView& series, double epsilon, double time_scale) {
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
    std::vector<double> t(n);
    for (std::size_t i = 0; i < n; ++i) {
        t[i] = static_cast<double>(series.timestamps[i]);
    }
    const double origin = t[0];
    const double span = t[n - 1] - origin;
    // Maps time onto 0..time_scale so that it can be combined with values in one distance. With
    // zero span or a non-positive time_scale the raw timestamps stay in use, which also avoids
    // dividing by zero.
    if (span > 0.0 && time_scale > 0.0) {
        const double k = time_scale / span;
        for (std::size_t i = 0; i < n; ++i) {
            t[i] = (t[i] - origin) * k;
        }
    }
    const double* v = series.values;

    struct Pair {
        std::size_t s;
        std::size_t e;
    };
    std::vector<Pair> stack{{0, n - 1}};
    while (!stack.empty()) {
        const Pair p = stack.back();
        stack.pop_back();
        const std::size_t s = p.s;
        const std::size_t e = p.e;
        // Neighbouring indices have no interior point. Each split yields two strictly shorter
        // ranges, so the loop ends here for every branch.
        if (s + 1 >= e) {
            continue;
        }
        const double dt = t[e] - t[s];
        const double dv = v[e] - v[s];
        const double u = dt * dt + dv * dv;
        double best = 0.0;
        std::size_t b = s + 1;
        for (std::size_t i = s + 1; i < e; ++i) {
            double d;
            // u is the squared length of the chord. When it is zero there is no direction to
            // project on, so the distance is taken to the left end instead.
            if (u != 0.0) {
                // Fraction along the chord of the closest point, clamped to 0..1 so that the
                // distance is to the segment and not to the infinite line beyond its ends.
                double f = ((v[i] - v[s]) * dv + (t[i] - t[s]) * dt) / u;
                if (f < 0.0) {
                    f = 0.0;
                }
                if (f > 1.0) {
                    f = 1.0;
                }
                const double a = v[i] - (v[s] + f * dv);
                const double c = t[i] - (t[s] + f * dt);
                d = std::sqrt(a * a + c * c);
            } else {
                const double a = v[i] - v[s];
                const double c = t[i] - t[s];
                d = std::sqrt(a * a + c * c);
            }
            // Strict comparison: among equal distances the lowest index wins, and a NaN distance
            // is passed over.
            if (d > best) {
                best = d;
                b = i;
            }
        }
        if (best > epsilon) {
            keep[b] = 1;
            stack.push_back({s, b});
            stack.push_back({b, e});
        }
    }
    return keep;
}

inline std::size_t count(const KeepMask& mask) {
    std::size_t c = 0;
    for (const auto flag : mask) {
        c += flag != 0;
    }
    return c;
}

// The tolerance search with every trial a complete, independent RDP run.
inline KeepMask rdpn(const SeriesView& series, std::uint64_t n_out, double time_scale) {
    const std::uint64_t target = n_out < 2 ? 2 : n_out;
    // Also takes care of series with up to two points, so the code below can index both ends
    // freely.
    if (target >= series.size) {
        return KeepMask(series.size, 1);
    }
    double hi = time_scale;
    KeepMask best = rdp(series, hi, time_scale);
    // An overflowing distance can keep more than the ends at the largest
    // tolerance; the search then starts from the two ends alone.
    if (count(best) > target) {
        best.assign(series.size, 0);
        best[0] = 1;
        best[series.size - 1] = 1;
    }
    double lo = 0.0;
    int budget = 50;
    for (;;) {
        const double mid = (lo + hi) * 0.5;
        KeepMask cur = rdp(series, mid, time_scale);
        // A trial that fits becomes the new best and lowers hi, to look for a smaller tolerance
        // that keeps more points; one that keeps too many raises lo.
        if (count(cur) <= target) {
            best = cur;
            hi = mid;
        } else {
            lo = mid;
        }
        // Stops on relative width. If every trial from lo = 0 and hi = 1 fails, the gap halves
        // each time and falls below 1e-9 after 30 trials (2^-30 is about 9.3e-10). While lo is
        // still 0 the ratio stays 1, so the budget of 50 trials ends the loop. The hi > 0 test
        // avoids 0 / 0.
        if (hi > 0.0 && (hi - lo) / hi < 1e-9) {
            break;
        }
        if (--budget == 0) {
            break;
        }
    }
    return best;
}

// Heap record for one point. It is current only while its version equals the point's entry in vw's
// version array; older records stay in the heap and are discarded when popped.
struct Entry {
    std::uint64_t key;
    std::size_t index;
    std::uint64_t version;
};

// Raw bits of the double. For non-negative values the unsigned order of the bits matches the
// numeric order: 1.0 gives 0x3FF0000000000000, below 2.0 at 0x4000000000000000. encode uses the
// same bits to write its header doubles.
inline std::uint64_t key_of(double area) {
    std::uint64_t bits;
    std::memcpy(&bits, &area, sizeof bits);
    return bits;
}

// Moves larger parents down into the hole and writes e once at the end. An equal parent stays put,
// which fixes the order among equal keys.
inline void sift_up(std::vector<Entry>& heap, std::size_t hole, Entry e) {
    while (hole > 0) {
        const std::size_t parent = (hole - 1) / 2;
        if (!(heap[parent].key > e.key)) {
            break;
        }
        heap[hole] = heap[parent];
        hole = parent;
    }
    heap[hole] = e;
}

inline void push(std::vector<Entry>& heap, Entry e) {
    heap.push_back(e);
    sift_up(heap, heap.size() - 1, e);
}

// Removes the smallest key; the heap must not be empty. The hole first sinks all the way to a
// leaf, then the former last entry climbs from there. Keys 1, 3, 2, 5: 2 moves to the root, 5
// fills its place, leaving 2, 3, 5.
inline Entry pop(std::vector<Entry>& heap) {
    const Entry top = heap[0];
    const Entry last = heap.back();
    heap.pop_back();
    if (heap.empty()) {
        return top;
    }
    std::size_t hole = 0;
    for (;;) {
        const std::size_t l = 2 * hole + 1;
        const std::size_t r = l + 1;
        if (r < heap.size()) {
            // On equal keys the right child moves up. This decides which of several equal areas
            // leaves first, and so which points vw keeps.
            const std::size_t c = heap[l].key < heap[r].key ? l : r;
            heap[hole] = heap[c];
            hole = c;
        } else if (l < heap.size()) {
            heap[hole] = heap[l];
            hole = l;
            break;
        } else {
            break;
        }
    }
    sift_up(heap, hole, last);
    return top;
}

// Repeatedly removes the interior point whose triangle with its two surviving neighbours has the
// smallest area, until m points remain. Survivors form a linked list in prev and next, and the
// heap supplies the next candidate.
inline KeepMask vw(const SeriesView& series, std::uint64_t n_out, double time_scale) {
    const std::size_t n = series.size;
    const std::uint64_t m = n_out < 2 ? 2 : n_out;
    if (m >= n) {
        return KeepMask(n, 1);
    }
    std::vector<double> t(n);
    for (std::size_t i = 0; i < n; ++i) {
        t[i] = static_cast<double>(series.timestamps[i]);
    }
    const double origin = t[0];
    for (std::size_t i = 0; i < n; ++i) {
        t[i] = t[i] - origin;
    }
    // A non-positive time_scale falls back to a width of 1, unlike rdp, which then leaves time
    // unscaled.
    const double width = time_scale > 0.0 ? time_scale : 1.0;
    if (t[n - 1] > 0.0) {
        const double k = width / t[n - 1];
        for (std::size_t i = 0; i < n; ++i) {
            t[i] = t[i] * k;
        }
    }
    const double* v = series.values;
    auto tri = [&](std::size_t p, std::size_t k, std::size_t q) {
        return 0.5 * std::fabs((v[q] - v[p]) * (t[k] - t[p]) - (t[q] - t[p]) * (v[k] - v[p]));
    };
    std::vector<std::size_t> prev(n);
    std::vector<std::size_t> next(n);
    for (std::size_t i = 0; i < n; ++i) {
        prev[i] = i == 0 ? 0 : i - 1;
        next[i] = i == n - 1 ? n - 1 : i + 1;
    }
    std::vector<double> area(n, 0.0);
    std::vector<std::uint64_t> version(n, 0);
    std::vector<bool> removed(n, false);
    std::vector<Entry> heap;
    for (std::size_t k = 1; k + 1 < n; ++k) {
        area[k] = tri(k - 1, k, k + 1);
        push(heap, {key_of(area[k]), k, 0});
    }
    std::size_t count_left = n;
    double largest = 0.0;
    while (count_left > m) {
        bool found = false;
        Entry e{};
        while (!heap.empty()) {
            e = pop(heap);
            // Skips records made before the point's area was last recomputed. A removed point
            // cannot come back: its current record is the one just popped, and once unlinked its
            // version no longer changes.
            if (e.version == version[e.index]) {
                found = true;
                break;
            }
        }
        if (!found) {
            break;
        }
        const std::size_t i = e.index;
        --count_left;
        largest = largest > area[i] ? largest : area[i];
        removed[i] = true;
        const std::size_t p = prev[i];
        const std::size_t q = next[i];
        // Unlink before recomputing, since both new triangles below must span the gap left by i.
        next[p] = q;
        prev[q] = p;
        if (p != 0) {
            const double raw = tri(prev[p], p, q);
            // An area never drops below the largest one removed so far, so points leave in
            // non-decreasing order of area. If 4 was removed and the new triangle measures 1.5, 4
            // is stored.
            area[p] = largest > raw ? largest : raw;
            ++version[p];
            push(heap, {key_of(area[p]), p, version[p]});
        }
        if (q != n - 1) {
            const double raw = tri(p, q, next[q]);
            area[q] = largest > raw ? largest : raw;
            ++version[q];
            push(heap, {key_of(area[q]), q, version[q]});
        }
    }
    KeepMask keep(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        keep[i] = (i == 0 || i == n - 1 || !removed[i]) ? 1 : 0;
    }
    return keep;
}

// Seven bits per byte, lowest first, with the high bit set on all but the last byte: 300 becomes
// 0xAC 0x02. Zero still writes one byte.
inline void varint(std::vector<std::uint8_t>& out, std::uint64_t x) {
    while (x >= 0x80) {
        out.push_back(static_cast<std::uint8_t>((x & 0x7F) | 0x80));
        x >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(x));
}

inline void le(std::vector<std::uint8_t>& out, std::uint64_t x, int width) {
    for (int i = 0; i < width; ++i) {
        out.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
    }
}

// Folds the sign into the lowest bit so that small differences of either sign stay short: 0, -1,
// 1, -2 become 0, 1, 2, 3. The second operand is all ones for negative d and zero otherwise.
inline std::uint64_t zigzag(std::int64_t d) {
    const auto u = static_cast<std::uint64_t>(d);
    return (u << 1) ^ (0 - (u >> 63));
}

// Writes a 32-byte header, then all codes, then all timestamps. Both vectors must be non-empty and
// equally long, as the header stores only the timestamp count.
inline std::vector<std::uint8_t> encode(std::uint8_t method, std::int32_t quant_bits, double value_min,
                                        double value_range, const std::vector<std::uint32_t>& codes,
                                        const std::vector<std::int64_t>& timestamps, std::uint64_t n) {
    std::vector<std::uint8_t> out{'T', 'V', 'L', 'N', 1, method, static_cast<std::uint8_t>(quant_bits), 0};
    le(out, key_of(value_min), 8);
    le(out, key_of(value_range), 8);
    le(out, timestamps.size(), 4);
    le(out, n, 4);
    varint(out, codes[0]);
    for (std::size_t i = 1; i < codes.size(); ++i) {
        // Widened to signed 64 bits first, so a falling code gives a true negative difference: 5
        // then 3 gives -2, written as 3.
        varint(out, zigzag(static_cast<std::int64_t>(codes[i]) - static_cast<std::int64_t>(codes[i - 1])));
    }
    varint(out, static_cast<std::uint64_t>(timestamps[0]));
    for (std::size_t i = 1; i < timestamps.size(); ++i) {
        // Differences wrap modulo 2^64 and are not zigzagged. A backward step still decodes by
        // wrapping addition but takes ten bytes.
        varint(out, static_cast<std::uint64_t>(timestamps[i]) - static_cast<std::uint64_t>(timestamps[i - 1]));
    }
    return out;
}

// The two error measures, point by point: each point between two retained
// ones against the line through them, at fraction (t - t_left) / (t_right -
// t_left) with both differences formed exactly; the error measure also counts
// each retained point against its own line value. NaN distances never win.
inline double line_distance(const SeriesView& series, std::size_t i, std::size_t left, std::size_t right, double y_left,
                            double y_right) {
    // Unsigned subtraction gives the right gap even where the signed one would overflow, provided
    // t_left <= t <= t_right.
    const auto t = static_cast<std::uint64_t>(series.timestamps[i]);
    const auto t_left = static_cast<std::uint64_t>(series.timestamps[left]);
    const auto t_right = static_cast<std::uint64_t>(series.timestamps[right]);
    const double fraction = static_cast<double>(t - t_left) / static_cast<double>(t_right - t_left);
    return std::fabs(series.values[i] - (fraction * (y_right - y_left) + y_left));
}

// kept must be ascending, and line[j] is the line's value at kept[j]. Points outside the first and
// last kept index are not measured, and fewer than two kept points give 0.
inline double largest_deviation(const SeriesView& series, const std::vector<std::size_t>& kept,
                                const std::vector<double>& line) {
    double largest = 0.0;
    for (std::size_t j = 0; j + 1 < kept.size(); ++j) {
        for (std::size_t i = kept[j] + 1; i < kept[j + 1]; ++i) {
            const double d = line_distance(series, i, kept[j], kept[j + 1], line[j], line[j + 1]);
            largest = d > largest ? d : largest;
        }
    }
    return largest;
}

inline double largest_error(const SeriesView& series, const std::vector<std::size_t>& kept,
                            const std::vector<double>& line) {
    double largest = largest_deviation(series, kept, line);
    for (std::size_t j = 0; j < kept.size(); ++j) {
        // Zero wherever line[j] equals the original sample, so this term matters only when line
        // carries altered values.
        const double d = std::fabs(series.values[kept[j]] - line[j]);
        largest = d > largest ? d : largest;
    }
    return largest;
}

}  // namespace plain
