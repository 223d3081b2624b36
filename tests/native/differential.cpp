// Differential check of the optimised core against the plain oracles of
// plain.h and reference_decoder.h: kept masks of the three simplifiers,
// encoded bytes, decoded series or error messages, and the two error
// measures, compared exactly on many generated inputs; the decoder and the
// measures at every vector level the processor has.
//
// Usage: taverlin_differential [cases] [seed]
// Prints the vector level the core was built and run with, one line per
// mismatch (with the case's seed, so it can be replayed)
// and a closing "N passed, M failed" line; exits 1 on any mismatch.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/cpu.h"
#include "base/large_buffer.h"
#include "plain.h"
#include "reference_decoder.h"
#include "search/kept_set.h"
#include "simplify/plane.h"
#include "simplify/rdp.h"
#include "simplify/reach_map.h"
#include "simplify/vw.h"
#include "tvln/error_measure.h"
#include "tvln/pipeline.h"
#include "tvln/quantise.h"
#include "tvln/stream.h"
#include "tvln/varint.h"

namespace {

using taverlin::KeepMask;
using taverlin::SeriesView;
using taverlin::VectorLevel;

// SplitMix64: tiny, and identical on every platform (unlike the standard
// library's distributions), so a seed names the same case everywhere.
struct Rng {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    std::uint64_t below(std::uint64_t bound) { return bound == 0 ? 0 : next() % bound; }
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    double gauss() {
        // Sum of uniforms: bell-shaped enough for a random walk.
        double s = 0.0;
        for (int i = 0; i < 4; ++i) {
            s += unit();
        }
        return s - 2.0;
    }
    bool chance(unsigned percent) { return below(100) < percent; }
};

struct Series {
    std::vector<std::int64_t> timestamps;
    std::vector<double> values;
    std::string kind;
    SeriesView view() const { return SeriesView{timestamps.data(), values.data(), timestamps.size()}; }
};

Series random_series(Rng& rng);

std::size_t pick_size(Rng& rng) {
    switch (rng.below(4)) {
        case 0: return static_cast<std::size_t>(1 + rng.below(8));
        case 1: return static_cast<std::size_t>(1 + rng.below(64));
        case 2: return static_cast<std::size_t>(1 + rng.below(600));
        default: return static_cast<std::size_t>(1 + rng.below(3000));
    }
}

void make_timestamps(Rng& rng, std::size_t n, std::vector<std::int64_t>& ts) {
    ts.resize(n);
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t highest = std::numeric_limits<std::int64_t>::max();
    const auto u64 = [](std::int64_t x) { return static_cast<std::uint64_t>(x); };
    const auto i64 = [](std::uint64_t x) { return static_cast<std::int64_t>(x); };
    switch (rng.below(7)) {
        case 0:  // regular, small
            for (std::size_t i = 0; i < n; ++i) {
                ts[i] = static_cast<std::int64_t>(i);
            }
            break;
        case 1: {  // present-day epoch nanoseconds with jittered gaps
            std::uint64_t t = 1700000000000000000ull + rng.below(1000000000ull);
            for (std::size_t i = 0; i < n; ++i) {
                ts[i] = i64(t);
                t += 1 + rng.below(rng.chance(10) ? 1000000000ull : 1000ull);
            }
            break;
        }
        case 2: {  // too close together to tell apart as doubles
            const std::uint64_t base = (1ull << 62) + rng.below(1024);
            for (std::size_t i = 0; i < n; ++i) {
                ts[i] = i64(base + i);
            }
            break;
        }
        case 3: {  // from the bottom of the range upwards, huge gaps
            std::uint64_t t = u64(lowest) + rng.below(8);
            const std::uint64_t room = ~std::uint64_t{0} / (n + 1);
            for (std::size_t i = 0; i < n; ++i) {
                ts[i] = i64(t);
                t += 1 + rng.below(room);
            }
            break;
        }
        case 4: {  // ending at the top of the range
            std::uint64_t t = u64(highest);
            for (std::size_t i = n; i-- > 0;) {
                ts[i] = i64(t);
                t -= 1 + rng.below(1ull << rng.below(40));
            }
            break;
        }
        case 5: {  // both ends extreme: the span overflows int64 but not double
            ts[0] = lowest;
            if (n > 1) {
                ts[n - 1] = highest;
                std::uint64_t t = u64(lowest);
                const std::uint64_t step = ~std::uint64_t{0} / n;
                for (std::size_t i = 1; i + 1 < n; ++i) {
                    t += 1 + rng.below(step);
                    ts[i] = i64(t);
                }
            }
            break;
        }
        default: {  // mixed tiny and enormous gaps around zero
            std::uint64_t t = u64(-static_cast<std::int64_t>(rng.below(1ull << 50)));
            for (std::size_t i = 0; i < n; ++i) {
                ts[i] = i64(t);
                t += 1 + rng.below(1ull << rng.below(48));
            }
            break;
        }
    }
}

void make_values(Rng& rng, std::size_t n, std::vector<double>& vs, std::string& kind);

// A series of a size from pick_size, its timestamps and values of kinds
// drawn at random.
Series random_series(Rng& rng) {
    Series s;
    const std::size_t n = pick_size(rng);
    make_timestamps(rng, n, s.timestamps);
    make_values(rng, n, s.values, s.kind);
    return s;
}

void make_values(Rng& rng, std::size_t n, std::vector<double>& vs, std::string& kind) {
    vs.resize(n);
    switch (rng.below(10)) {
        case 0: {
            kind = "walk";
            double x = 0.0;
            for (auto& v : vs) {
                v = x;
                x += rng.gauss();
            }
            break;
        }
        case 1:
            kind = "few-levels";  // ties everywhere
            for (auto& v : vs) {
                v = static_cast<double>(rng.below(4));
            }
            break;
        case 2: {
            kind = "flat-steps-ramps";
            double level = 0.0;
            double slope = 0.0;
            for (auto& v : vs) {
                if (rng.chance(3)) {
                    level = static_cast<double>(rng.below(10));
                    slope = rng.chance(50) ? 0.0 : static_cast<double>(rng.below(5)) - 2.0;
                }
                level += slope;
                v = level;
            }
            break;
        }
        case 3:
            kind = "constant";
            for (auto& v : vs) {
                v = 2.5;
            }
            break;
        case 4:
            kind = "noisy-sine-steps";
            for (std::size_t i = 0; i < n; ++i) {
                const double x = static_cast<double>(i);
                vs[i] = std::sin(x * 0.05) * 10.0 + (i / 97 % 3 == 1 ? 25.0 : 0.0) +
                        (rng.chance(30) ? rng.gauss() * 0.1 : 0.0);
            }
            break;
        case 5:
            kind = "huge";  // squares overflow to +inf
            for (auto& v : vs) {
                v = (rng.unit() - 0.5) * 1e300;
            }
            break;
        case 6:
            kind = "tiny";  // subnormal squares
            for (auto& v : vs) {
                v = (rng.unit() - 0.5) * 1e-160;
            }
            break;
        case 8: {
            // Small steps far from zero: distances near the rounding of the
            // coordinates, where the scan's bounds leave many candidates.
            kind = "offset-walk";
            double x = 1e9;
            for (auto& v : vs) {
                v = x;
                x += rng.gauss() * 1e-4;
            }
            break;
        }
        case 7:
            kind = "collinear";
            for (std::size_t i = 0; i < n; ++i) {
                vs[i] = static_cast<double>(i) * 0.25;
            }
            break;
        default:
            kind = "spikes";
            for (auto& v : vs) {
                v = rng.chance(2) ? 1000.0 * rng.gauss() : rng.gauss() * 0.01;
            }
            break;
    }
}

double value_range(const std::vector<double>& vs) {
    double lo = std::numeric_limits<double>::infinity();
    double hi = -lo;
    for (const double v : vs) {
        lo = v < lo ? v : lo;
        hi = v > hi ? v : hi;
    }
    return hi - lo;
}

struct Tally {
    std::uint64_t passed = 0;
    std::uint64_t failed = 0;
    void check(bool ok, const char* what, std::uint64_t seed, const Series& s, const std::string& detail) {
        if (ok) {
            ++passed;
            return;
        }
        ++failed;
        if (failed <= 20) {
            std::printf("MISMATCH %s seed=%" PRIu64 " kind=%s n=%zu %s\n", what, seed, s.kind.c_str(),
                        s.timestamps.size(), detail.c_str());
        }
    }
};

std::string num(double x) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.17g", x);
    return buffer;
}

// Timestamps whose conversion to double rounds, ties among them, and the
// ends of the int64 range, between two ends at 0: the axis then has origin 0
// and scale 1, so each lane's time is the conversion itself, which must equal
// the scalar cast at every level.
void check_time_conversion(Rng& rng, Tally& tally, const Series& s) {
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t highest = std::numeric_limits<std::int64_t>::max();
    std::vector<std::int64_t> stamps{0,
                                     lowest,
                                     lowest + 1,
                                     highest,
                                     highest - 1,
                                     -1,
                                     1,
                                     std::int64_t{1} << 53,
                                     (std::int64_t{1} << 53) + 1,
                                     -(std::int64_t{1} << 53) - 1,
                                     0xFFFFFFFF,
                                     0x80000000,
                                     -0x80000000LL,
                                     std::int64_t{1} << 32};
    while (stamps.size() < 67) {
        const int exponent = 53 + static_cast<int>(rng.below(10));
        const std::uint64_t ulp = std::uint64_t{1} << (exponent - 52);
        // A random double's neighbourhood: exactly between two doubles, or
        // one either side of it.
        const std::uint64_t tie = (std::uint64_t{1} << exponent) + rng.below(std::uint64_t{1} << 52) * ulp + ulp / 2;
        const std::uint64_t near = tie + rng.below(3) - 1;
        const std::int64_t x = rng.chance(30) ? static_cast<std::int64_t>(rng.next()) : static_cast<std::int64_t>(near);
        stamps.push_back(rng.chance(50) ? x : (x == lowest ? x : -x));
    }
    stamps.push_back(0);
    const std::vector<double> values(stamps.size(), 0.0);
    const SeriesView view{stamps.data(), values.data(), stamps.size()};
    for (int level = 0; level <= static_cast<int>(taverlin::widest_vector_level()); ++level) {
        const auto vector_level = static_cast<taverlin::VectorLevel>(level);
        std::vector<double> time(stamps.size());
        taverlin::stretch_times(view, 1.0, time.data(), vector_level);
        bool same = true;
        for (std::size_t i = 0; i < stamps.size(); ++i) {
            const double want = static_cast<double>(stamps[i]);
            same = same && std::memcmp(&time[i], &want, sizeof want) == 0;
        }
        tally.check(same, (std::string("timestamp conversion at ") + taverlin::vector_level_name(vector_level)).c_str(),
                    rng.state, s, "");
    }
}

void check_simplifiers(std::uint64_t seed, Tally& tally) {
    Rng rng{seed};
    Series s = random_series(rng);
    const std::size_t n = s.timestamps.size();
    const double range = value_range(s.values);
    double time_scale = taverlin::time_scale_for(range);
    if (rng.chance(5)) {
        // Scales the simplifiers accept that these values would not give:
        // the smallest the pipeline passes, a tiny one whose plane's squares
        // underflow, and large ones whose stretched times can overflow.
        constexpr double tiny = 1e-78;
        const double wide[] = {1.0, tiny, 1e300, std::numeric_limits<double>::max()};
        time_scale = wide[rng.below(4)];
        // In a plane tiny on both axes the products of differences are
        // squared near the bottom of the subnormals.
        if (time_scale == tiny && range > 0.0 && range < std::numeric_limits<double>::infinity()) {
            for (auto& v : s.values) {
                v = v / range * tiny;
            }
        }
    }
    const SeriesView view = s.view();

    // The plane's time axis and the bounds' slack, bit for bit at every level.
    std::vector<double> scalar_time(n);
    const double scalar_slack =
        taverlin::stretch_times(view, time_scale, scalar_time.data(), taverlin::VectorLevel::Scalar);
    for (int level = 1; level <= static_cast<int>(taverlin::widest_vector_level()); ++level) {
        const auto vector_level = static_cast<taverlin::VectorLevel>(level);
        std::vector<double> time(n);
        const double slack = taverlin::stretch_times(view, time_scale, time.data(), vector_level);
        tally.check(std::memcmp(&slack, &scalar_slack, sizeof slack) == 0 &&
                        (n == 0 || std::memcmp(time.data(), scalar_time.data(), n * sizeof(double)) == 0),
                    (std::string("time axis at ") + taverlin::vector_level_name(vector_level)).c_str(), seed, s,
                    "slack " + num(slack) + " vs " + num(scalar_slack) + " time_scale=" + num(time_scale));
    }

    check_time_conversion(rng, tally, s);

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> epsilons{0.0, -0.0, -1.0, -inf, nan, inf, 1.0, 0.5};
    for (const double fraction : {1e-9, 1e-4, 0.01, 0.05, 0.2, 0.7}) {
        epsilons.push_back(time_scale * fraction);
    }
    epsilons.push_back(rng.unit() * time_scale);
    for (const double epsilon : epsilons) {
        const KeepMask want = plain::rdp(view, epsilon, time_scale);
        const KeepMask got = taverlin::simplify_rdp(view, epsilon, time_scale);
        tally.check(want == got, "rdp", seed, s, "epsilon=" + num(epsilon) + " time_scale=" + num(time_scale));
        // Each narrower level this processor runs must agree as well.
        const std::pair<VectorLevel, const char*> narrower[] = {
            {VectorLevel::Scalar, "rdp-scalar"}, {VectorLevel::Sse2, "rdp-sse2"}, {VectorLevel::Avx2, "rdp-avx2"}};
        for (const auto& [level, what] : narrower) {
            if (level < taverlin::widest_vector_level()) {
                const KeepMask at_level = taverlin::simplify_rdp_at_level(view, epsilon, time_scale, level);
                tally.check(want == at_level, what, seed, s,
                            "epsilon=" + num(epsilon) + " time_scale=" + num(time_scale));
            }
        }
    }

    // Between two points RDP keeps with none kept between them, the split
    // reach is what a tolerance must stay below to keep a point there.
    if (n >= 1) {
        const double epsilon = rng.unit() * time_scale * 0.05;
        const KeepMask kept = plain::rdp(view, epsilon, time_scale);
        std::vector<std::size_t> points;
        for (std::size_t i = 0; i < n; ++i) {
            if (kept[i] != 0) {
                points.push_back(i);
            }
        }
        const taverlin::ReachMap tree(view, time_scale);
        for (int trial = 0; trial < 3 && points.size() > 1; ++trial) {
            const std::size_t j = rng.below(points.size() - 1);
            const std::size_t first = points[j];
            const std::size_t last = points[j + 1];
            const double reach = tree.split_reach(first, last);
            bool ok = last - first < 2 ? reach == -1.0 : !(reach > epsilon);
            if (ok && last - first >= 2 && reach > 0.0) {
                const KeepMask finer = plain::rdp(view, std::nextafter(reach, 0.0), time_scale);
                ok = std::find(finer.begin() + static_cast<std::ptrdiff_t>(first) + 1,
                               finer.begin() + static_cast<std::ptrdiff_t>(last),
                               std::uint8_t{1}) != finer.begin() + static_cast<std::ptrdiff_t>(last);
            }
            tally.check(ok, "split reach", seed, s,
                        "between " + std::to_string(first) + " and " + std::to_string(last) + " reach=" + num(reach) +
                            " epsilon=" + num(epsilon) + " time_scale=" + num(time_scale));
        }
    }

    std::vector<std::uint64_t> targets{0, 1, 2, 3, n / 2, n > 0 ? n - 1 : 0, n, n + 3, 1 + rng.below(n + 1)};
    targets.push_back(~std::uint64_t{0});
    for (const std::uint64_t target : targets) {
        const KeepMask want = plain::vw(view, target, time_scale);
        const KeepMask got = taverlin::simplify_vw(view, target, time_scale);
        tally.check(want == got, "vw", seed, s, "n_out=" + std::to_string(target) + " time_scale=" + num(time_scale));
        // Both ways of walking the heap, whichever the size would choose.
        for (const auto pick : {taverlin::ChildPick::Arithmetic, taverlin::ChildPick::Branch}) {
            const KeepMask walked = taverlin::simplify_vw_with(view, target, time_scale, pick);
            tally.check(want == walked, pick == taverlin::ChildPick::Arithmetic ? "vw-arithmetic" : "vw-branch", seed,
                        s, "n_out=" + std::to_string(target) + " time_scale=" + num(time_scale));
        }
    }

    // One map asked many counts in any order, as a search asks it, against
    // a fresh map for each.
    if (n >= 1) {
        taverlin::ReachMap shared(view, time_scale, taverlin::ReachMap::PerSplit{1 + rng.below(64)});
        // A map per point, its last splits in order of reach or not, its
        // points listed or not: the same tolerances, and its reaches and
        // list those of the expanded splits.
        const std::size_t listed = rng.chance(50) ? n : rng.below(n + 1);
        const std::size_t in_order = rng.chance(25) ? 0 : rng.chance(30) ? n : rng.below(n + 1);
        taverlin::ReachMap per_point(view, time_scale, listed, in_order);
        for (int ask = 0; ask < 12; ++ask) {
            const std::size_t count = rng.below(n + 1);
            taverlin::ReachMap fresh(view, time_scale, taverlin::ReachMap::PerSplit{taverlin::rdpn_in_order_splits});
            const double want = fresh.tolerance_for(count);
            const double got = shared.tolerance_for(count);
            tally.check(std::memcmp(&got, &want, sizeof got) == 0, "reach map reused", seed, s,
                        "count=" + std::to_string(count) + " " + num(got) + " vs " + num(want));
            const double point_got = per_point.tolerance_for(count);
            bool ok = std::memcmp(&point_got, &want, sizeof point_got) == 0;
            // Every point whose recorded reach exceeds the threshold is an
            // expanded split, and so may be some that reach it exactly (in
            // order of reach, the last one taken sets the threshold); the
            // list holds the expanded splits while they are few.
            const double threshold = per_point.threshold();
            std::size_t above = 0;
            std::size_t at_least = 0;
            for (std::size_t i = 0; i < n; ++i) {
                above += static_cast<std::size_t>(per_point.reaches()[i] > threshold);
                at_least += static_cast<std::size_t>(per_point.reaches()[i] >= threshold);
            }
            const std::size_t expanded = per_point.expanded().size();
            ok = ok && above <= expanded && expanded <= at_least;
            // The map knows every reach above the tolerance it gives: a
            // search keeps the points above it from those alone.
            ok = ok && !(threshold > point_got);
            std::vector<std::size_t> listed_points = per_point.expanded_points();
            std::sort(listed_points.begin(), listed_points.end());
            if (expanded <= listed) {
                std::size_t listed_above = 0;
                for (const std::size_t i : listed_points) {
                    ok = ok && per_point.reaches()[i] >= threshold;
                    listed_above += static_cast<std::size_t>(per_point.reaches()[i] > threshold);
                }
                ok = ok && listed_points.size() == expanded && listed_above == above &&
                     std::adjacent_find(listed_points.begin(), listed_points.end()) == listed_points.end();
            } else {
                ok = ok && listed_points.empty();
            }
            tally.check(ok, "reach map per point", seed, s,
                        "count=" + std::to_string(count) + " in_order=" + std::to_string(in_order) + " " +
                            num(point_got) + " vs " + num(want));
        }
    }

    // The 51-run search is the slow side; fewer targets keep the run short.
    const std::uint64_t few[] = {2, 3, 1 + rng.below(n + 1), n / 3, n / 10 + 4};
    for (const std::uint64_t target : few) {
        const KeepMask want = plain::rdpn(view, target, time_scale);
        const KeepMask got = taverlin::simplify_rdpn(view, target, time_scale);
        tally.check(want == got, "rdpn", seed, s, "n_out=" + std::to_string(target) + " time_scale=" + num(time_scale));
        // Every split in stages, every split in order, and a switch between
        // them that the series' size reaches.
        for (const std::size_t in_order : {std::size_t{0}, std::size_t{1}, std::size_t{1} + rng.below(n + 1),
                                           std::numeric_limits<std::size_t>::max()}) {
            const KeepMask staged = taverlin::simplify_rdpn_with(view, target, time_scale, in_order);
            tally.check(want == staged, "rdpn staged", seed, s,
                        "n_out=" + std::to_string(target) + " in_order=" + std::to_string(in_order) +
                            " time_scale=" + num(time_scale));
        }
    }
}

// Both error measures at every vector level against the point-by-point
// oracle, on a random choice of retained points (both ends always) and
// retained values that stray from the series as quantised ones do; with a
// bound to stop above, every level must stop where the scalar code stops.
void check_measures(std::uint64_t seed, Tally& tally) {
    Rng rng{seed ^ 0x3EA5E3EA5E3EA5E3ull};
    const Series s = random_series(rng);
    const std::size_t n = s.timestamps.size();
    const SeriesView view = s.view();
    const std::uint64_t gap = 1 + rng.below(60);
    std::vector<std::size_t> kept;
    std::vector<double> kept_values;
    std::vector<double> rebuilt;
    for (std::size_t i = 0; i < n; ++i) {
        if (i == 0 || i + 1 == n || rng.below(gap) == 0) {
            kept.push_back(i);
            kept_values.push_back(s.values[i]);
            rebuilt.push_back(s.values[i] + (rng.chance(80) ? rng.gauss() * 1e-3 : 0.0));
        }
    }
    const double stop_above = rng.chance(50) ? taverlin::infinity : rng.unit() * 10.0;
    const double want_deviation = plain::largest_deviation(view, kept, kept_values);
    const double want_error = plain::largest_error(view, kept, rebuilt);
    const double scalar_deviation =
        taverlin::max_deviation(view, kept, kept_values, stop_above, taverlin::VectorLevel::Scalar);
    const double scalar_error =
        taverlin::measure_max_error(view, kept, rebuilt, stop_above, taverlin::VectorLevel::Scalar);
    for (int level = 0; level <= static_cast<int>(taverlin::widest_vector_level()); ++level) {
        const auto vector_level = static_cast<taverlin::VectorLevel>(level);
        const std::string name = taverlin::vector_level_name(vector_level);
        const double deviation = taverlin::max_deviation(view, kept, kept_values, taverlin::infinity, vector_level);
        const double error = taverlin::measure_max_error(view, kept, rebuilt, taverlin::infinity, vector_level);
        tally.check(std::memcmp(&deviation, &want_deviation, sizeof deviation) == 0, ("deviation at " + name).c_str(),
                    seed, s, num(deviation) + " vs " + num(want_deviation));
        tally.check(std::memcmp(&error, &want_error, sizeof error) == 0, ("error at " + name).c_str(), seed, s,
                    num(error) + " vs " + num(want_error));
        const double stopped_deviation = taverlin::max_deviation(view, kept, kept_values, stop_above, vector_level);
        const double stopped_error = taverlin::measure_max_error(view, kept, rebuilt, stop_above, vector_level);
        tally.check(std::memcmp(&stopped_deviation, &scalar_deviation, sizeof scalar_deviation) == 0 &&
                        std::memcmp(&stopped_error, &scalar_error, sizeof scalar_error) == 0,
                    ("stopped measures at " + name).c_str(), seed, s, "stop_above=" + num(stop_above));
    }

    // Half the points retained, measured on fresh maxima against a bound
    // below the error, or now and then above it: such a measure records no
    // maxima, and every level must say that it stopped where the scalar code
    // stops, with the same error for that segment, or that it did not stop.
    std::vector<std::size_t> dense_kept;
    std::vector<double> dense_rebuilt;
    for (std::size_t i = 0; i < n; ++i) {
        if (i == 0 || i + 1 == n || rng.below(2) == 0) {
            dense_kept.push_back(i);
            dense_rebuilt.push_back(s.values[i] + rng.gauss() * 1e-3);
        }
    }
    const double dense_error = plain::largest_error(view, dense_kept, dense_rebuilt);
    const bool passes = rng.chance(20);
    const double dense_stop = passes ? 2.0 * dense_error + 1.0 : dense_error * rng.unit();
    taverlin::SegmentMaxima scalar_fresh;
    for (int level = 0; level <= static_cast<int>(taverlin::widest_vector_level()); ++level) {
        const auto vector_level = static_cast<taverlin::VectorLevel>(level);
        taverlin::SegmentMaxima fresh;
        taverlin::measure_max_error(view, dense_kept, dense_rebuilt, dense_stop, fresh, vector_level);
        if (vector_level == taverlin::VectorLevel::Scalar) {
            scalar_fresh = fresh;
        }
        const bool said =
            passes ? fresh.stopped_at == taverlin::SegmentMaxima::not_stopped && fresh.stopped_maximum == -1.0
                   : fresh.stopped_at == scalar_fresh.stopped_at &&
                         std::memcmp(&fresh.stopped_maximum, &scalar_fresh.stopped_maximum, sizeof(double)) == 0;
        tally.check(said,
                    (std::string("where a measure stopped at ") + taverlin::vector_level_name(vector_level)).c_str(),
                    seed, s,
                    std::to_string(fresh.stopped_at) + " (" + num(fresh.stopped_maximum) + ") vs " +
                        std::to_string(scalar_fresh.stopped_at) + " (" + num(scalar_fresh.stopped_maximum) + ")");
    }

    // Through the maxima a neighbour left: the first measure (stopped or
    // not), then one of a candidate with a few points more or fewer and a
    // few values moved, which must equal the oracle, or stop where the
    // scalar code stops.
    std::vector<std::size_t> next_kept;
    std::vector<double> next_values;
    std::vector<double> next_rebuilt;
    for (std::size_t i = 0, j = 0; i < n; ++i) {
        const bool was_kept = j < kept.size() && kept[j] == i;
        const bool flip = i != 0 && i + 1 != n && rng.below(20) == 0;
        if (was_kept != flip) {
            next_kept.push_back(i);
            next_values.push_back(s.values[i]);
            const bool moved = !was_kept || rng.below(10) == 0;
            next_rebuilt.push_back(moved ? s.values[i] + rng.gauss() * 1e-3 : rebuilt[j]);
        }
        j += was_kept ? 1 : 0;
    }
    const double next_deviation = plain::largest_deviation(view, next_kept, next_values);
    const double next_error = plain::largest_error(view, next_kept, next_rebuilt);
    const double next_stopped_deviation =
        taverlin::max_deviation(view, next_kept, next_values, stop_above, taverlin::VectorLevel::Scalar);
    const double next_stopped_error =
        taverlin::measure_max_error(view, next_kept, next_rebuilt, stop_above, taverlin::VectorLevel::Scalar);
    for (int level = 0; level <= static_cast<int>(taverlin::widest_vector_level()); ++level) {
        const auto vector_level = static_cast<taverlin::VectorLevel>(level);
        const std::string name = taverlin::vector_level_name(vector_level);
        for (const double first_stop : {taverlin::infinity, stop_above}) {
            for (const double next_stop : {taverlin::infinity, stop_above}) {
                taverlin::SegmentMaxima deviations;
                taverlin::SegmentMaxima errors;
                taverlin::max_deviation(view, kept, kept_values, first_stop, deviations, vector_level);
                taverlin::measure_max_error(view, kept, rebuilt, first_stop, errors, vector_level);
                const double deviation =
                    taverlin::max_deviation(view, next_kept, next_values, next_stop, deviations, vector_level);
                const double error =
                    taverlin::measure_max_error(view, next_kept, next_rebuilt, next_stop, errors, vector_level);
                const bool stopped = next_stop < taverlin::infinity;
                const double want_deviation_here = stopped ? next_stopped_deviation : next_deviation;
                const double want_error_here = stopped ? next_stopped_error : next_error;
                tally.check(std::memcmp(&deviation, &want_deviation_here, sizeof deviation) == 0 &&
                                std::memcmp(&error, &want_error_here, sizeof error) == 0,
                            ("measures after a neighbour at " + name).c_str(), seed, s,
                            num(deviation) + ", " + num(error) + " vs " + num(want_deviation_here) + ", " +
                                num(want_error_here) + " stop_above=" + num(stop_above));
            }
        }
    }
}

// The core decoder's outcome in the reference decoder's terms: the series,
// or the error message.
reference::Decoded core_decode(const std::vector<std::uint8_t>& bytes, taverlin::VectorLevel level) {
    reference::Decoded out;
    try {
        taverlin::DecodedSeries got = taverlin::decode_stream(bytes.data(), bytes.size(), level);
        out.timestamps = std::move(got.timestamps);
        out.values = std::move(got.values);
    } catch (const std::runtime_error& error) {
        out.error = error.what();
    }
    return out;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

void check_stream(std::uint64_t seed, Tally& tally) {
    Rng rng{seed ^ 0x5EED5EED5EED5EEDull};
    Series s;
    s.kind = "stream";
    const std::size_t k = pick_size(rng);
    make_timestamps(rng, k, s.timestamps);

    taverlin::QuantisedValues q;
    q.quant_bits = static_cast<std::int32_t>(1 + rng.below(32));
    const std::uint64_t top = (std::uint64_t{1} << q.quant_bits) - 1;
    q.codes.resize(k);
    const unsigned pattern = static_cast<unsigned>(rng.below(4));
    std::uint64_t code = rng.below(top + 1);
    for (std::size_t i = 0; i < k; ++i) {
        if (pattern == 0) {
            code = rng.below(top + 1);
        } else if (pattern == 1) {  // small steps: mostly one-byte deltas
            const std::uint64_t step = rng.below(100);
            code = rng.chance(50) ? (code + step > top ? top : code + step) : (code < step ? 0 : code - step);
        } else if (pattern == 2) {  // extreme swings
            code = (i % 2 == 0) ? 0 : top;
        } else {
            code = 0;
        }
        q.codes[i] = static_cast<std::uint32_t>(code);
    }
    const double specials[] = {0.0,
                               -0.0,
                               1.5,
                               -3.25e10,
                               1e-310,
                               std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::infinity(),
                               25.5};
    q.value_min = rng.chance(70) ? rng.gauss() * 100.0 : specials[rng.below(8)];
    q.value_range = rng.chance(70) ? rng.unit() * 1000.0 : specials[rng.below(8)];
    const std::uint64_t n_input = k + rng.below(5000);
    const auto method = static_cast<taverlin::SimplifyMethod>(rng.below(3));

    const std::vector<std::uint8_t> want = plain::encode(static_cast<std::uint8_t>(method), q.quant_bits, q.value_min,
                                                         q.value_range, q.codes, s.timestamps, n_input);
    const std::vector<std::uint8_t> got = taverlin::encode_stream(method, q, s.timestamps, n_input);
    tally.check(want == got, "encode", seed, s, "bits=" + std::to_string(q.quant_bits));
    for (int level = 0; level <= static_cast<int>(taverlin::widest_vector_level()); ++level) {
        const auto vector_level = static_cast<taverlin::VectorLevel>(level);
        const std::size_t size = taverlin::encoded_size(q, s.timestamps, vector_level);
        tally.check(size == want.size(),
                    (std::string("encoded size at ") + taverlin::vector_level_name(vector_level)).c_str(), seed, s,
                    std::to_string(size) + " vs " + std::to_string(want.size()));
    }

    // The valid stream, then damaged copies of it: both decoders must agree
    // on the series or on the exact error.
    std::vector<std::vector<std::uint8_t>> inputs{want};
    for (int i = 0; i < 7; ++i) {
        std::vector<std::uint8_t> damaged = want;
        switch (rng.below(6)) {
            case 0: damaged.resize(static_cast<std::size_t>(rng.below(damaged.size()))); break;
            case 1:
                damaged[static_cast<std::size_t>(rng.below(damaged.size()))] ^=
                    static_cast<std::uint8_t>(1u << rng.below(8));
                break;
            case 2:  // another bit width, including the unwritten 0 and 33+
                damaged[6] = static_cast<std::uint8_t>(rng.below(256));
                break;
            case 3:  // a count larger or smaller than the data
                damaged[24] = static_cast<std::uint8_t>(rng.below(256));
                damaged[25] = static_cast<std::uint8_t>(rng.below(4));
                damaged[26] = 0;
                damaged[27] = 0;
                break;
            case 4:  // longer forms of the same varints, up to and past 10 bytes
                for (std::size_t j = 32 + rng.below(damaged.size() - 31); j < damaged.size(); j += 1 + rng.below(40)) {
                    if (damaged[j] < 0x80) {
                        const std::size_t extra = 1 + rng.below(rng.chance(80) ? 3 : 9);
                        damaged[j] |= 0x80;
                        damaged.insert(damaged.begin() + static_cast<std::ptrdiff_t>(j) + 1, extra, 0x80);
                        damaged[j + extra] = 0x00;
                    }
                }
                break;
            default:  // runs of continuation bytes
                for (std::size_t j = 32 + rng.below(damaged.size() - 31); j < damaged.size() && rng.chance(90); ++j) {
                    damaged[j] = rng.chance(50) ? 0xFF : 0x80;
                }
                break;
        }
        inputs.push_back(std::move(damaged));
    }
    for (std::size_t extra = 0; extra < 3; ++extra) {
        std::vector<std::uint8_t> padded = want;
        padded.resize(want.size() + extra * 7, 0x80);
        inputs.push_back(std::move(padded));
    }
    // Every vector level this processor has, down to the scalar code.
    for (const auto& bytes : inputs) {
        const reference::Decoded want_decoded = reference::decode(bytes.data(), bytes.size());
        for (int level = 0; level <= static_cast<int>(taverlin::widest_vector_level()); ++level) {
            const auto vector_level = static_cast<taverlin::VectorLevel>(level);
            const reference::Decoded got_decoded = core_decode(bytes, vector_level);
            const bool ok = want_decoded.error == got_decoded.error &&
                            want_decoded.timestamps == got_decoded.timestamps &&
                            same_bits(want_decoded.values, got_decoded.values);
            tally.check(ok, (std::string("decode at ") + taverlin::vector_level_name(vector_level)).c_str(), seed, s,
                        (want_decoded.error.empty() ? "ok" : want_decoded.error) + " vs " +
                            (got_decoded.error.empty() ? "ok" : got_decoded.error));
        }
    }
}

// read_varints at every level against the plain reader on varint runs: a
// stream of runs of one length (1 to 10 bytes, overlong forms included),
// broken now and then by a varint of another length, then damaged or cut
// short. The values, the end position and the failure must all agree.
void check_varint_runs(std::uint64_t seed, Tally& tally) {
    Rng rng{seed ^ 0x0123456789ABCDEFull};
    Series s;
    s.kind = "varint-runs";
    std::vector<std::uint8_t> bytes;
    // A few bytes ahead, so that the runs start at every alignment.
    bytes.resize(rng.below(12), 0x01);
    const std::size_t leading = bytes.size();
    const std::size_t target = 64 + rng.below(rng.chance(50) ? 200 : 1200);
    while (bytes.size() < target) {
        const auto length = static_cast<std::size_t>(1 + rng.below(rng.chance(90) ? 8 : 10));
        const std::size_t run = 1 + rng.below(rng.chance(50) ? 4 : 40);
        for (std::size_t r = 0; r < run; ++r) {
            const std::size_t here = rng.chance(8) ? static_cast<std::size_t>(1 + rng.below(10)) : length;
            // Random payload bits, continuation bits as the length says; the
            // 10th byte keeps to bit 0, as a valid varint must.
            for (std::size_t b = 0; b < here; ++b) {
                auto byte = static_cast<std::uint8_t>(rng.next() & 0x7F);
                if (b == 9) {
                    byte &= 0x01;
                }
                bytes.push_back(static_cast<std::uint8_t>(byte | (b + 1 < here ? 0x80 : 0x00)));
            }
        }
    }
    switch (rng.below(4)) {
        case 0:  // a bit flipped: a varint split or merged, maybe past 10 bytes
            bytes[leading + rng.below(bytes.size() - leading)] ^= static_cast<std::uint8_t>(1u << rng.below(8));
            break;
        case 1:  // continuation bytes across a whole window or more
            for (std::size_t j = leading + rng.below(bytes.size() - leading), n = 5 + rng.below(80);
                 j < bytes.size() && n > 0; ++j, --n) {
                bytes[j] |= 0x80;
            }
            break;
        case 2:  // cut short
            bytes.resize(leading + rng.below(bytes.size() - leading));
            break;
        default: break;
    }
    std::vector<std::uint64_t> want;
    std::size_t want_end = leading;
    for (std::size_t at = leading; at < bytes.size(); want_end = at) {
        std::uint64_t x = 0;
        if (!reference::read_varint(bytes.data(), bytes.size(), at, x)) {
            break;
        }
        want.push_back(x);
    }
    // All the valid varints, then one more, which must fail.
    for (int level = 0; level <= static_cast<int>(taverlin::widest_vector_level()); ++level) {
        const auto vector_level = static_cast<VectorLevel>(level);
        const std::string what = std::string("read_varints at ") + taverlin::vector_level_name(vector_level);
        std::vector<std::uint64_t> got(want.size() + 1, 0);
        std::size_t at = leading;
        std::string error;
        try {
            taverlin::read_varints(bytes.data(), bytes.size(), at, got.data(), want.size(), vector_level);
        } catch (const std::runtime_error& failure) {
            error = failure.what();
        }
        got.pop_back();
        tally.check(error.empty() && got == want && at == want_end, what.c_str(), seed, s,
                    "count=" + std::to_string(want.size()) + " end=" + std::to_string(at) + " " + error);
        error.clear();
        try {
            at = leading;
            got.assign(want.size() + 1, 0);
            taverlin::read_varints(bytes.data(), bytes.size(), at, got.data(), want.size() + 1, vector_level);
        } catch (const std::runtime_error& failure) {
            error = failure.what();
        }
        tally.check(error == "taverlin: corrupt stream", what.c_str(), seed, s, "past the last: " + error);
    }
}

// read_varints at every level against the plain reader on varints of mixed
// lengths, where the AVX2 level takes four of any length up to eight bytes a
// step and one-byte varints sixteen at a time: lengths drawn per varint,
// one-byte runs around sixteen, and windows where short varints meet long
// (9 and 10 bytes, overlong forms included). Read whole, one past the end
// (which must fail), and cut at a random count, which ends a call inside a
// window; then damaged or cut short, which must fail where the plain reader
// does.
void check_varint_mixes(std::uint64_t seed, Tally& tally) {
    Rng rng{seed ^ 0x7A11E57A11E57A11ull};
    Series s;
    s.kind = "varint-mixes";
    std::vector<std::uint8_t> bytes;
    // Up to 20 bytes ahead: the AVX2 steps load up to 14 bytes before a
    // varint's last byte, so the first varints near the start go one by one.
    bytes.resize(rng.below(21), 0x01);
    const std::size_t leading = bytes.size();
    const auto profile = static_cast<unsigned>(rng.below(6));
    const std::size_t target = 64 + rng.below(rng.chance(50) ? 300 : 1500);
    const auto push = [&](std::size_t length) {
        for (std::size_t b = 0; b < length; ++b) {
            auto byte = static_cast<std::uint8_t>(rng.next() & 0x7F);
            if (b == 9) {
                byte &= 0x01;
            }
            bytes.push_back(static_cast<std::uint8_t>(byte | (b + 1 < length ? 0x80 : 0x00)));
        }
    };
    while (bytes.size() < target) {
        switch (profile) {
            case 0: push(static_cast<std::size_t>(1 + rng.below(8))); break;  // any short length
            case 1: push(rng.chance(75) ? 5 : 4); break;                       // timestamp deltas
            case 2: {  // one-byte runs of 14 to 18, broken by a longer code
                for (std::size_t r = 14 + rng.below(5); r > 0; --r) {
                    push(1);
                }
                push(static_cast<std::size_t>(2 + rng.below(2)));
                break;
            }
            case 3: push(rng.chance(6) ? static_cast<std::size_t>(9 + rng.below(2)) : 1 + rng.below(8)); break;
            case 4:  // codes of wide grids: up to four bytes, with a five now and then
                push(rng.chance(3) ? 5 : rng.chance(80) ? 2 : static_cast<std::size_t>(1 + rng.below(4)));
                break;
            default: push(rng.chance(90) ? 1 : static_cast<std::size_t>(1 + rng.below(10))); break;
        }
    }
    switch (rng.below(5)) {
        case 0:  // a bit flipped: a varint split or merged, maybe past 10 bytes
            bytes[leading + rng.below(bytes.size() - leading)] ^= static_cast<std::uint8_t>(1u << rng.below(8));
            break;
        case 1:  // continuation bytes, some past ten in a row
            for (std::size_t j = leading + rng.below(bytes.size() - leading), n = 2 + rng.below(20);
                 j < bytes.size() && n > 0; ++j, --n) {
                bytes[j] |= 0x80;
            }
            break;
        case 2:  // cut short, often inside the last window
            bytes.resize(bytes.size() - rng.below(std::min<std::size_t>(bytes.size() - leading, 80)));
            break;
        default: break;
    }
    std::vector<std::uint64_t> want;
    std::vector<std::size_t> want_ends;
    for (std::size_t at = leading; at < bytes.size();) {
        std::uint64_t x = 0;
        if (!reference::read_varint(bytes.data(), bytes.size(), at, x)) {
            break;
        }
        want.push_back(x);
        want_ends.push_back(at);
    }
    const std::size_t cut = static_cast<std::size_t>(rng.below(want.size() + 1));
    for (int level = 0; level <= static_cast<int>(taverlin::widest_vector_level()); ++level) {
        const auto vector_level = static_cast<VectorLevel>(level);
        const std::string what = std::string("read_varints mixes at ") + taverlin::vector_level_name(vector_level);
        for (const std::size_t count : {want.size(), cut}) {
            std::vector<std::uint64_t> got(count, 0);
            std::size_t at = leading;
            std::string error;
            try {
                taverlin::read_varints(bytes.data(), bytes.size(), at, got.data(), count, vector_level);
            } catch (const std::runtime_error& failure) {
                error = failure.what();
            }
            const std::size_t want_end = count == 0 ? leading : want_ends[count - 1];
            tally.check(error.empty() && std::equal(got.begin(), got.end(), want.begin()) && at == want_end,
                        what.c_str(), seed, s,
                        "count=" + std::to_string(count) + " end=" + std::to_string(at) + " " + error);
        }
        std::string error;
        try {
            std::vector<std::uint64_t> got(want.size() + 1, 0);
            std::size_t at = leading;
            taverlin::read_varints(bytes.data(), bytes.size(), at, got.data(), want.size() + 1, vector_level);
        } catch (const std::runtime_error& failure) {
            error = failure.what();
        }
        tally.check(error == "taverlin: corrupt stream", what.c_str(), seed, s, "past the last: " + error);
    }
}

// The decoder on small grids, whose values come from a table of every code:
// grids of 1 to 11 bits with fewer, as many and more points than codes,
// codes that stray past the grid now and then (the table must not serve
// them), and the special ranges and minima. Every level against the
// reference decoder, by bits.
void check_value_tables(std::uint64_t seed, Tally& tally) {
    Rng rng{seed ^ 0x7AB1E57AB1E57AB1ull};
    Series s;
    s.kind = "value-tables";
    taverlin::QuantisedValues q;
    q.quant_bits = static_cast<std::int32_t>(1 + rng.below(11));
    const std::uint64_t codes = std::uint64_t{1} << q.quant_bits;
    const std::size_t choices[] = {static_cast<std::size_t>(codes) - 1, static_cast<std::size_t>(codes),
                                   static_cast<std::size_t>(codes) + 1, static_cast<std::size_t>(1 + rng.below(3000))};
    const std::size_t k = std::max<std::size_t>(1, choices[rng.below(4)]);
    make_timestamps(rng, k, s.timestamps);
    const unsigned strays = rng.chance(50) ? 0 : static_cast<unsigned>(1 + rng.below(3));
    q.codes.resize(k);
    // A walk of small steps, held at the grid's edges, so that the codes
    // straying just past an edge (above the top, or below zero, which wraps
    // to the top of 32 bits) are a one-byte delta away.
    std::uint64_t code = rng.below(codes);
    for (std::size_t i = 0; i < k; ++i) {
        const std::uint64_t step = rng.below(4);
        code = rng.chance(50) ? std::min(code + step, codes - 1) : (code < step ? 0 : code - step);
        q.codes[i] = static_cast<std::uint32_t>(code);
        if (strays > 0 && rng.chance(strays)) {
            switch (rng.below(3)) {
                case 0: q.codes[i] = static_cast<std::uint32_t>(codes + rng.below(4)); break;
                case 1: q.codes[i] = static_cast<std::uint32_t>(~std::uint64_t{0} - rng.below(4)); break;
                default: q.codes[i] = static_cast<std::uint32_t>(rng.next()); break;
            }
        }
    }
    const double specials[] = {
        0.0,  -0.0, -7.5, 1e-310, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        1e300};
    q.value_min = rng.chance(70) ? rng.gauss() * 100.0 : specials[rng.below(7)];
    q.value_range = rng.chance(70) ? rng.unit() * 100.0 : specials[rng.below(7)];
    const std::vector<std::uint8_t> bytes =
        plain::encode(0, q.quant_bits, q.value_min, q.value_range, q.codes, s.timestamps, k);
    const reference::Decoded want = reference::decode(bytes.data(), bytes.size());
    for (int level = 0; level <= static_cast<int>(taverlin::widest_vector_level()); ++level) {
        const auto vector_level = static_cast<taverlin::VectorLevel>(level);
        const reference::Decoded got = core_decode(bytes, vector_level);
        tally.check(want.error == got.error && want.timestamps == got.timestamps && same_bits(want.values, got.values),
                    (std::string("table decode at ") + taverlin::vector_level_name(vector_level)).c_str(), seed, s,
                    "bits=" + std::to_string(q.quant_bits) + " " + (want.error.empty() ? "ok" : want.error) + " vs " +
                        (got.error.empty() ? "ok" : got.error));
    }
}

// The helpers that size buffers of a value per point against the
// std::vector members they stand for, through a random run of growing,
// shrinking and refilling, now and then past the 2 MiB a huge page takes.
void check_large_buffers(std::uint64_t seed, Tally& tally) {
    Rng rng{seed ^ 0x6A09E667F3BCC908ull};
    Series s;
    s.kind = "large-buffers";
    std::vector<std::uint64_t> want;
    std::vector<std::uint64_t> got;
    for (int step = 0; step < 24; ++step) {
        const std::size_t count = rng.chance(4) ? static_cast<std::size_t>(262144 + rng.below(400000)) : pick_size(rng);
        const std::uint64_t value = rng.next();
        std::string what;
        switch (rng.below(4)) {
            case 0:
                what = "reserve_large";
                want.reserve(count);
                taverlin::reserve_large(got, count);
                break;
            case 1:
                what = "resize_large";
                want.resize(count, value);
                taverlin::resize_large(got, count, value);
                break;
            case 2:
                what = "assign_large";
                want.assign(count, value);
                taverlin::assign_large(got, count, value);
                break;
            default:
                what = "push_back_large";
                for (std::size_t k = 0; k < count % 300; ++k) {
                    want.push_back(value + k);
                    taverlin::push_back_large(got, value + k);
                }
                break;
        }
        tally.check(got == want && (what != "reserve_large" || got.capacity() >= count), what.c_str(), seed, s,
                    "step " + std::to_string(step) + ": size " + std::to_string(got.size()) + " for " +
                        std::to_string(want.size()));
    }
    const std::vector<double> made = taverlin::make_large<double>(static_cast<std::size_t>(rng.below(600000)), -1.0);
    tally.check(std::all_of(made.begin(), made.end(), [](double x) { return x == -1.0; }), "make_large", seed, s,
                "size " + std::to_string(made.size()));
}

// The series checks at every vector level against the scalar code, on
// series with faults planted anywhere (a timestamp that does not increase,
// a non-finite value, both) and with signed zeros at the extremes: the same
// error, or the same range to the bit.
void check_validation(std::uint64_t seed, Tally& tally) {
    Rng rng{seed ^ 0x7A11DA7E7A11DA7Eull};
    Series s = random_series(rng);
    const std::size_t n = s.timestamps.size();
    // Zeros of both signs: among other values, or all of them (the range of
    // an all-zero series takes its sign from the first zero).
    const unsigned zeros = rng.chance(30) ? 50u : rng.chance(15) ? 100u : 0u;
    for (double& v : s.values) {
        v = rng.chance(zeros) ? (rng.chance(50) ? 0.0 : -0.0) : v;
    }
    if (n > 1 && rng.chance(30)) {
        const std::size_t at = static_cast<std::size_t>(1 + rng.below(n - 1));
        // Equal to the one before, or one below it where that exists.
        const std::int64_t before = s.timestamps[at - 1];
        const bool lower = before > std::numeric_limits<std::int64_t>::min() && rng.chance(50);
        s.timestamps[at] = lower ? before - 1 : before;
    }
    if (n > 0 && rng.chance(30)) {
        const double faults[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                                 -std::numeric_limits<double>::infinity()};
        s.values[static_cast<std::size_t>(rng.below(n))] = faults[rng.below(3)];
    }
    const auto outcome = [&s](taverlin::VectorLevel level) {
        try {
            const double range = taverlin::validate_series(s.timestamps.data(), s.timestamps.size(), s.values.data(),
                                                           s.values.size(), level);
            return "range " + num(range);
        } catch (const std::invalid_argument& error) {
            return std::string(error.what());
        }
    };
    const std::string want = outcome(taverlin::VectorLevel::Scalar);
    for (int level = 1; level <= static_cast<int>(taverlin::widest_vector_level()); ++level) {
        const auto vector_level = static_cast<taverlin::VectorLevel>(level);
        const std::string got = outcome(vector_level);
        tally.check(got == want, (std::string("validation at ") + taverlin::vector_level_name(vector_level)).c_str(),
                    seed, s, got + " vs " + want);
    }
}

}  // namespace

// A kept set moved from tolerance to tolerance against a full build of each
// candidate: the plain error of the quantised points, the length of the
// stream encode_stream writes, where a measure with the bound stops, and the
// points and grid it fills in.
// With the deviation rule, every move's deviation against the oracle's, and
// whether it says the candidate is on its grid; the candidates on it as with
// the tolerance rule. Off it, the set is held anew there or put on its grid
// now and then.
void check_kept_set(std::uint64_t seed, Tally& tally, taverlin::KeptSet::GridRule rule) {
    using GridRule = taverlin::KeptSet::GridRule;
    Rng rng{seed ^ (rule == GridRule::tolerance ? 0x6B3E75E76B3E75E7ull : 0x3D7C5A1E9B2F4C68ull)};
    const Series s = random_series(rng);
    const std::size_t n = s.timestamps.size();
    if (n < 3) {
        return;
    }
    double minimum = s.values[0];
    double maximum = s.values[0];
    std::size_t at_min = 0;
    std::size_t at_max = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isfinite(s.values[i])) {
            return;
        }
        if (s.values[i] < minimum) {
            minimum = s.values[i];
            at_min = i;
        }
        if (s.values[i] > maximum) {
            maximum = s.values[i];
            at_max = i;
        }
    }
    const SeriesView view = s.view();
    const double range = maximum - minimum;
    // Reaches in (0, 1], a few of them tied, 0 (out of the pool) for some;
    // the extremes above every tolerance, so that the grid spans the range.
    std::vector<std::size_t> pool;
    std::vector<double> pool_reach;
    const unsigned out_share = static_cast<unsigned>(rng.below(60));
    for (std::size_t i = 1; i + 1 < n; ++i) {
        double reach = rng.chance(out_share) ? 0.0 : 1.0 - rng.unit();
        if (rng.chance(10)) {
            reach = 0.5;
        }
        if (i == at_min || i == at_max) {
            reach = 2.0;
        }
        if (reach > 0.0) {
            pool.push_back(i);
            pool_reach.push_back(reach);
        }
    }
    const double first = 0.05 + 0.9 * rng.unit();
    // The set reads the pool with both ends around it.
    std::vector<std::size_t> positions{0};
    std::vector<double> position_reach{taverlin::infinity};
    positions.insert(positions.end(), pool.begin(), pool.end());
    position_reach.insert(position_reach.end(), pool_reach.begin(), pool_reach.end());
    positions.push_back(n - 1);
    position_reach.push_back(taverlin::infinity);
    const double time_scale = taverlin::time_scale_for(range);
    const auto hold = [&](taverlin::KeptSet& set, double epsilon) {
        return set.hold(view, positions.data(), position_reach.data(), positions.size(), 0.0, range, epsilon, rule,
                        time_scale);
    };
    taverlin::KeptSet set;
    taverlin::KeptSet other;
    if (!hold(set, first)) {
        return;
    }
    for (int move = 0; move < 8; ++move) {
        // Now and then a reach itself, as the search's tolerances are.
        double epsilon = move == 0 ? first : first * (0.5 + rng.unit());
        if (move > 0 && !pool.empty() && rng.chance(50)) {
            epsilon = pool_reach[rng.below(pool.size())];
        }
        // Off the grid the set still moves there, measuring the candidate's
        // points on its own grid (the tolerance rule's search relies on it).
        const bool off_grid = rule == GridRule::tolerance && set.held() && !set.serves(epsilon) && epsilon < 2.0;
        if (!set.serves(epsilon) && !off_grid) {
            continue;
        }
        std::vector<std::size_t> kept{0};
        std::vector<std::int64_t> kept_times{s.timestamps[0]};
        std::vector<double> kept_values{s.values[0]};
        for (std::size_t j = 0; j < pool.size(); ++j) {
            if (pool_reach[j] > epsilon) {
                kept.push_back(pool[j]);
                kept_times.push_back(s.timestamps[pool[j]]);
                kept_values.push_back(s.values[pool[j]]);
            }
        }
        kept.push_back(n - 1);
        kept_times.push_back(s.timestamps[n - 1]);
        kept_values.push_back(s.values[n - 1]);
        if (off_grid) {
            // The set was held at `first`, and keeps the extremes below
            // their reach of 2: its grid and the candidate's span the range.
            const taverlin::QuantisedValues held_grid =
                taverlin::quantise_values(kept_values.data(), kept.size(), first);
            const taverlin::QuantisedValues own_grid =
                taverlin::quantise_values(kept_values.data(), kept.size(), epsilon);
            const double held_error = plain::largest_error(view, kept, held_grid.dequantised);
            const double own_error = plain::largest_error(view, kept, own_grid.dequantised);
            const taverlin::KeptSet::Outcome got = set.move_to(epsilon, held_error);
            tally.check(std::memcmp(&got.error, &held_error, sizeof held_error) == 0 && got.count == kept.size(),
                        "kept set off grid", seed, s, num(got.error) + " vs " + num(held_error));
            const double allowance =
                taverlin::grid_change_allowance(held_grid.quant_bits, own_grid.quant_bits, minimum, range);
            tally.check(!(std::fabs(own_error - held_error) > allowance), "grid change allowance", seed, s,
                        num(own_error) + " on " + std::to_string(own_grid.quant_bits) + " bits, " + num(held_error) +
                            " on " + std::to_string(held_grid.quant_bits) + ", allowance " + num(allowance));
            continue;
        }
        double want_deviation = 0.0;
        for (std::size_t j = 0; j + 1 < kept.size(); ++j) {
            for (std::size_t i = kept[j] + 1; i < kept[j + 1]; ++i) {
                const double d =
                    plain::line_distance(view, i, kept[j], kept[j + 1], kept_values[j], kept_values[j + 1]);
                want_deviation = d > want_deviation ? d : want_deviation;
            }
        }
        const double quant_tolerance =
            rule == GridRule::tolerance
                ? epsilon
                : taverlin::quantisation_tolerance(taverlin::SimplifyMethod::RdpN, want_deviation, 0.0, time_scale);
        const taverlin::QuantisedValues grid =
            taverlin::quantise_values(kept_values.data(), kept.size(), quant_tolerance);
        const double want_error = plain::largest_error(view, kept, grid.dequantised);
        const std::size_t want_size =
            taverlin::encode_stream(
                rule == GridRule::tolerance ? taverlin::SimplifyMethod::Rdp : taverlin::SimplifyMethod::RdpN, grid,
                kept_times, n)
                .size();
        // Met exactly now and then: the measure stops only above its bound.
        const std::uint64_t bound_kind = rng.below(10);
        const double bound = want_error * (bound_kind < 2 ? 1.0 : bound_kind < 5 ? 1.0 + rng.unit() : rng.unit());
        // Each segment's own error.
        std::vector<double> segments(kept.size() - 1, 0.0);
        for (std::size_t j = 0; j + 1 < kept.size(); ++j) {
            for (std::size_t i = kept[j] + 1; i < kept[j + 1]; ++i) {
                const double d =
                    plain::line_distance(view, i, kept[j], kept[j + 1], grid.dequantised[j], grid.dequantised[j + 1]);
                segments[j] = d > segments[j] ? d : segments[j];
            }
        }
        // Where the measure with that bound stops: the first retained point
        // whose own error or whose segment's takes the running maximum over.
        std::size_t want_stop = kept.size();
        double want_segment = -1.0;
        double running = 0.0;
        for (std::size_t j = 0; j + 1 < kept.size() && want_stop == kept.size(); ++j) {
            const double own = std::fabs(s.values[kept[j]] - grid.dequantised[j]);
            running = own > running ? own : running;
            running = segments[j] > running ? segments[j] : running;
            if (running > bound) {
                want_stop = j;
                want_segment = segments[j];
            }
        }
        if (rule == GridRule::deviation) {
            // The extremes are kept: the candidate spans the range, and its
            // error is at least what its deviation and grid promise.
            const double least = taverlin::least_error_on_grid(want_deviation, minimum, range, time_scale);
            tally.check(!(least > want_error), "least error on grid", seed, s,
                        num(least) + " above " + num(want_error) + " (deviation " + num(want_deviation) + ")");
        }
        taverlin::KeptSet::Outcome got = set.move_to(epsilon, bound);
        if (rule == GridRule::deviation) {
            tally.check(std::memcmp(&got.deviation, &want_deviation, sizeof want_deviation) == 0, "kept set deviation",
                        seed, s, num(got.deviation) + " vs " + num(want_deviation));
            // On the set's grid: the same bits, spanning the same values
            // (a tolerance at the extremes' reach drops them).
            const bool on_grid =
                grid.quant_bits == set.quant_bits() && grid.value_min == set.value_min() && grid.value_range == range;
            tally.check(set.on_grid(got) == on_grid, "kept set on grid", seed, s,
                        std::to_string(grid.quant_bits) + " bits against " + std::to_string(set.quant_bits()));
            if (!on_grid) {
                // Held anew, put on the candidate's grid from here, taken
                // onto it by the other set (which had held another grid, or
                // nothing), or left.
                const std::uint64_t next = rng.below(4);
                bool taken = false;
                if (next == 1) {
                    taken = hold(set, epsilon);
                } else if (next == 2) {
                    taken = set.regrid();
                } else if (next == 3 && other.regrid_from(set)) {
                    std::swap(set, other);
                    taken = true;
                }
                if (!taken) {
                    if (next == 2 && !hold(set, first)) {
                        return;
                    }
                    continue;
                }
                got = set.move_to(epsilon, bound);
                tally.check(set.on_grid(got), "kept set on grid", seed, s,
                            next == 1   ? "held anew"
                            : next == 2 ? "regridded"
                                        : "regridded from the other set");
            }
        }
        tally.check(std::memcmp(&got.error, &want_error, sizeof want_error) == 0 && got.size == want_size &&
                        got.count == kept.size(),
                    "kept set candidate", seed, s,
                    num(got.error) + " vs " + num(want_error) + ", " + std::to_string(got.size) + " vs " +
                        std::to_string(want_size) + " bytes, " + std::to_string(got.count) + " vs " +
                        std::to_string(kept.size()) + " points");
        const bool stop_ok = want_stop == kept.size()
                                 ? got.stop_segment == -1.0
                                 : got.stop_left == kept[want_stop] && got.stop_right == kept[want_stop + 1] &&
                                       std::memcmp(&got.stop_segment, &want_segment, sizeof want_segment) == 0;
        tally.check(stop_ok, "kept set stop", seed, s,
                    std::to_string(got.stop_left) + " (" + num(got.stop_segment) + ") vs " +
                        (want_stop == kept.size() ? std::string("none") : std::to_string(kept[want_stop])) + " (" +
                        num(want_segment) + ")");
        // Every segment whose own error exceeds the bound.
        std::vector<std::size_t> want_failing;
        for (std::size_t j = 0; j + 1 < kept.size(); ++j) {
            if (segments[j] > bound) {
                want_failing.push_back(kept[j]);
                want_failing.push_back(kept[j + 1]);
            }
        }
        std::vector<std::size_t> failing;
        set.failing_segments(bound, [&](std::size_t left, std::size_t right) {
            failing.push_back(left);
            failing.push_back(right);
        });
        tally.check(failing == want_failing, "kept set failing segments", seed, s,
                    std::to_string(failing.size() / 2) + " vs " + std::to_string(want_failing.size() / 2));
        taverlin::KeptPoints filled;
        taverlin::QuantisedValues filled_grid;
        set.fill(filled, filled_grid);
        tally.check(filled.indices == kept && filled.timestamps == kept_times && filled.values == kept_values &&
                        filled_grid.codes == grid.codes &&
                        std::memcmp(filled_grid.dequantised.data(), grid.dequantised.data(),
                                    grid.dequantised.size() * sizeof(double)) == 0 &&
                        filled_grid.quant_bits == grid.quant_bits && filled_grid.value_min == grid.value_min &&
                        filled_grid.value_range == grid.value_range && filled_grid.quant_scale == grid.quant_scale,
                    "kept set fill", seed, s, std::to_string(filled.indices.size()) + " points");
    }
}

int main(int argc, char** argv) {
    const std::uint64_t cases = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 300;
    const std::uint64_t first = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
    std::printf("vector level: %s\n", taverlin::vector_level_name(taverlin::widest_vector_level()));
    Tally tally;
    for (std::uint64_t seed = first; seed < first + cases; ++seed) {
        check_simplifiers(seed, tally);
        check_stream(seed, tally);
        check_measures(seed, tally);
        check_varint_runs(seed, tally);
        check_varint_mixes(seed, tally);
        check_value_tables(seed, tally);
        check_validation(seed, tally);
        check_large_buffers(seed, tally);
        check_kept_set(seed, tally, taverlin::KeptSet::GridRule::tolerance);
        check_kept_set(seed, tally, taverlin::KeptSet::GridRule::deviation);
    }
    std::printf("%" PRIu64 " passed, %" PRIu64 " failed\n", tally.passed, tally.failed);
    return tally.failed == 0 ? 0 : 1;
}
