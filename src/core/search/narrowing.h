// The narrowing every bound search shares: from a probe that fails to the
// smallest count-like position whose probe meets the bound. Apart from the
// methods' searches, which differ only in how a probe is measured; templates
// on the measure, so each search's measure is inlined into its own loop.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "tvln/error_measure.h"

namespace taverlin::search_detail {

// The search over a count-like position x in [first, last]: more points,
// less error. Bracketing uses the size of each probe's error, not just
// whether it meets the bound: the largest error of a simplification falls
// roughly as a power of the number of points kept, so a straight line
// through the last two failures on log-log axes predicts how far to jump.
// Narrowing is bisection (in log x while the bracket spans more than a
// factor of 2): the error is a maximum over the series and stays flat while
// the worst segment is untouched, so predictions from it mislead. What a
// method can say instead is how long a failure lasts: a probe may report
// that every position up to some higher one fails as well, and the search
// then never probes in between.
//
// Returns an x whose probe meets the bound, within 1/`search_precision` of
// the smallest such x when the error is monotone (a point more or less
// changes a stream by less than that, and every probe costs a pass over the
// series); `last` + 1 when not even `last` meets it. The error is not always
// monotone, so an exhaustive scan can find a smaller x.
inline constexpr std::size_t search_precision = 512;

struct Probe {
    std::size_t x;
    double error;  // +inf when the candidate cannot be built
    bool at_least = false;  // the error is only known to reach that far
};

// What a probe at x tells: its error, and how far up from x the candidates
// are known to miss the bound without being built (x itself when nothing
// more is known).
struct Outcome {
    double error;
    std::size_t fails_through;
    // Where every part that fails at x is first bridged, when a method can
    // tell (0 otherwise): not a proof that the bound is met there, as the
    // parts between may fail anew, but a jump beyond it leaves behind
    // what the jump was for.
    std::size_t bridged_at = 0;
    // The error is only known to be at least `error`, which lies far beyond
    // the bound.
    bool at_least = false;
};

// Where the line through `a` and `b` on log(x + 1), log(error) axes meets
// `bound`; NaN when the two cannot place it (an error of 0 or +inf, or no
// fall between them). A lower bound at `b` places it short of the true one;
// find_smallest never passes one at `a` alone.
inline double crossing(const Probe& a, const Probe& b, double bound) {
    if (!(a.error > b.error && b.error > 0.0 && a.error < infinity)) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    const double ua = std::log(static_cast<double>(a.x) + 1.0);
    const double ub = std::log(static_cast<double>(b.x) + 1.0);
    const double fraction = (std::log(a.error) - std::log(bound)) / (std::log(a.error) - std::log(b.error));
    return std::exp(ua + fraction * (ub - ua)) - 1.0;
}

inline std::size_t clamp_position(double x, std::size_t low, std::size_t high) {
    if (!(x > static_cast<double>(low))) {
        return low;
    }
    if (!(x < static_cast<double>(high))) {
        return high;
    }
    return static_cast<std::size_t>(x);
}

// The next probe strictly between a failure and a success: the geometric
// mean while the bracket spans more than a factor of 2, the midpoint after.
inline std::size_t narrowing_probe(std::size_t failed, std::size_t met) {
    if (met / 2 > failed + 1) {
        const double geometric = std::sqrt((static_cast<double>(failed) + 1.0) * (static_cast<double>(met) + 1.0));
        return clamp_position(geometric - 1.0, failed + 1, met - 1);
    }
    return failed + (met - failed) / 2;
}

// How well a probe's error must be known.
enum class Accuracy : std::uint8_t {
    // Possibly only a value above the bound, when the error is: past the
    // bracket, a probe needs to know no more than whether it meets it.
    bound,
    // Exact, unless it lies far beyond the bound and the Outcome says so:
    // the bracket's slope.
    near,
    // Exact.
    full,
};

// `measure(x, accuracy)` returns the Outcome of the candidate at x.
template <typename Measure>
std::size_t find_smallest(std::size_t first, std::size_t last, double bound, Measure measure) {
    const Outcome start = measure(first, Accuracy::near);
    if (start.error <= bound) {
        return first;
    }
    // The last failure measured, which the slope follows, and the highest
    // position known to fail, which may lie beyond it.
    Probe failed{first, start.error, start.at_least};
    std::size_t floor = std::min(std::max(first, start.fails_through), last);
    std::size_t bridged_at = start.bridged_at;
    bool bridge_probed = false;
    // Bracket: double while there is no slope to follow, then extrapolate
    // from the last two failures, a little beyond the predicted crossing, at
    // most 4 times further. The cap is what the jumps cost: the dearest part
    // of a probe is the split tree's expansion down to its count, so the
    // first success should not land far beyond the answer, and the error
    // falls too unevenly (flat for long, then at once) for a long
    // extrapolation to be trusted. A jump that would reach `last` is not made:
    // `last` is taken to meet the bound until the bracket has narrowed down
    // to it, because probing it is the dearest probe there is (for RDP it
    // expands the whole split tree). No probe lands where a failure is
    // known to last, and none beyond where a method says the last failure's
    // failing parts are all bridged: near the answer the error is flat
    // until a last few parts are bridged, and an extrapolation from a flat
    // error lands far beyond them.
    Probe earlier{0, std::numeric_limits<double>::quiet_NaN()};
    Probe met{last, infinity};
    bool met_probed = false;
    while (floor != last) {
        const std::size_t high = failed.x < last / 4 ? 4 * failed.x + 4 : last;
        if (earlier.at_least && !failed.at_least) {
            // A slope from a lower bound would be too shallow and jump too
            // far: the earlier failure is measured in full, its count long
            // expanded.
            const Outcome again = measure(earlier.x, Accuracy::full);
            earlier = Probe{earlier.x, again.error, again.at_least};
        }
        const double predicted = crossing(earlier, failed, bound);
        std::size_t x = std::isnan(predicted) ? std::min(high, 2 * failed.x + 1)
                                              : clamp_position(predicted * 1.1 + 1.0, failed.x + 1, high);
        // Not beyond where the last failure's failing parts are all
        // bridged; only once in a row, so that failures that keep moving on
        // do not hold the jumps back.
        const bool to_bridge = !bridge_probed && bridged_at > failed.x && bridged_at < x;
        bridge_probed = to_bridge;
        if (to_bridge) {
            x = bridged_at;
        }
        x = std::min(std::max(x, floor + 1), last);
        if (x == last) {
            break;
        }
        const Outcome outcome = measure(x, Accuracy::near);
        if (outcome.error <= bound) {
            met = Probe{x, outcome.error};
            met_probed = true;
            break;
        }
        earlier = failed;
        failed = Probe{x, outcome.error, outcome.at_least};
        floor = std::min(std::max(x, outcome.fails_through), last);
        bridged_at = outcome.bridged_at;
    }
    if (floor == last) {
        return last + 1;
    }
    failed.x = floor;
    // Narrowing: bisection. A failure known to extend further moves the
    // floor there, and the next probe tries the first position past it,
    // where the failing part is first bridged; only once in a row, so that a
    // run of short extensions does not crawl.
    bool bridge = false;
    for (;;) {
        if (met.x - failed.x <= 1 || met.x - failed.x <= met.x / search_precision) {
            if (met_probed) {
                break;
            }
            // Narrowed down to `last`, which was never probed.
            if (!(measure(last, Accuracy::bound).error <= bound)) {
                return last + 1;
            }
            met_probed = true;
            break;
        }
        const bool bridging = bridge;
        bridge = false;
        const std::size_t x = bridging ? failed.x + 1 : narrowing_probe(failed.x, met.x);
        const Outcome outcome = measure(x, Accuracy::bound);
        if (outcome.error <= bound) {
            met = Probe{x, outcome.error};
            met_probed = true;
            continue;
        }
        failed = Probe{x, outcome.error};
        if (outcome.fails_through >= met.x && !met_probed) {
            return last + 1;
        }
        if (outcome.fails_through > x && outcome.fails_through < met.x) {
            failed.x = outcome.fails_through;
            bridge = !bridging;
        }
    }
    return met.x;
}

// The same search from the other end, for a method whose candidates cost
// more the fewer points they keep: `last` first, then downwards. Each jump
// follows the line through the last two successes on log-log axes to a
// little above the predicted crossing, at least a tenth and at most a
// factor of 16 lower (a quarter lower while there is no slope); `first` is
// taken to fail until the bracket has narrowed down to it. The narrowing is find_smallest's, so the probes lie
// between the lowest failure and the highest success.
template <typename Measure>
std::size_t find_smallest_from_above(std::size_t first, std::size_t last, double bound, Measure measure) {
    Probe met{last, measure(last, true)};
    if (!(met.error <= bound)) {
        return last + 1;
    }
    Probe later{0, std::numeric_limits<double>::quiet_NaN()};
    Probe failed{first, infinity};
    bool failed_probed = false;
    while (met.x != first) {
        const std::size_t high = met.x - met.x / 10 - 1;
        const std::size_t low = std::max(first, met.x / 16);
        const double predicted = crossing(met, later, bound);
        // Without a slope, a quarter fewer: the removal's depth is the cost
        // that matters when the answer keeps most points, and a second
        // success gives the slope.
        std::size_t x = std::isnan(predicted) ? met.x - met.x / 4 : clamp_position(predicted * 1.1 + 1.0, low, high);
        x = std::max(low, std::min(x, high));
        if (x <= first) {
            break;
        }
        const Probe next{x, measure(x, true)};
        if (!(next.error <= bound)) {
            failed = next;
            failed_probed = true;
            break;
        }
        later = met;
        met = next;
    }
    for (;;) {
        if (met.x - failed.x <= 1 || met.x - failed.x <= met.x / search_precision) {
            if (failed_probed || met.x == first) {
                break;
            }
            // Narrowed down to `first`, which was never probed.
            if (measure(first, false) <= bound) {
                return first;
            }
            break;
        }
        const std::size_t x = narrowing_probe(failed.x, met.x);
        const Probe next{x, measure(x, false)};
        if (next.error <= bound) {
            met = next;
        } else {
            failed = next;
            failed_probed = true;
        }
    }
    return met.x;
}

}  // namespace taverlin::search_detail
