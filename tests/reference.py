"""A plain Python model of the whole compression path, used as an oracle.

Written for reading, not speed: every step follows the documented operation
order literally, so the optimised core can be compared against it byte for
byte. Python floats are IEEE doubles with round-to-nearest and no fused
multiply-add, so `a * b + c` here rounds exactly as the core's C++ does.
Python raises where IEEE arithmetic would not (division by zero, log2 or
ceil of a non-finite number); those few operations go through helpers that
give the IEEE result instead.

Timestamps are Python ints and values Python floats. A time difference is the
exact integer difference rounded once by float(), never wrapped to 64 bits.
"""

import math
import struct

import numpy as np

from streams import stream

RDP, VW, RDPN = 0, 1, 2
LARGEST_DOUBLE = 1.7976931348623157e308


def ieee_divide(a, b):
    """a / b with IEEE semantics: x / 0 is an infinity or NaN, not an error."""
    with np.errstate(all="ignore"):
        return float(np.float64(a) / np.float64(b))


def ceil_float(x):
    """C's ceil: keeps infinities, NaN and the sign of -0.0."""
    return float(np.ceil(np.float64(x)))


def bits_of(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def round_half_away(x):
    """std::round for a finite x >= 0; the fraction x - floor(x) is exact."""
    whole = math.floor(x)
    return whole + 1 if x - whole >= 0.5 else whole


# ---------------------------------------------------------------------------
# Validation


def validate(timestamps, values):
    """Raises ValueError like the pipeline; returns largest minus smallest value."""
    if len(timestamps) != len(values):
        raise ValueError("taverlin: timestamps and values have different lengths")
    n = len(timestamps)
    if n == 0:
        raise ValueError("taverlin: empty input")
    for i in range(1, n):
        if timestamps[i] <= timestamps[i - 1]:
            raise ValueError(f"taverlin: timestamps not strictly increasing at index {i}")
    for i in range(n):
        if not abs(values[i]) <= LARGEST_DOUBLE:
            raise ValueError(f"taverlin: non-finite value at index {i}")
    smallest, largest = math.inf, -math.inf
    for v in values:
        smallest = v if v < smallest else smallest
        largest = v if v > largest else largest
    value_range = largest - smallest
    if math.isinf(value_range):
        raise ValueError("taverlin: value range too large")
    return value_range


def validation_error(timestamps, values):
    """The message validate() raises for a series, or None if it passes."""
    try:
        validate(timestamps, values)
    except ValueError as error:
        return str(error)
    return None


def time_scale_of(value_range):
    return 1.0 if value_range < 1.0 else value_range


# ---------------------------------------------------------------------------
# Ramer-Douglas-Peucker


def rdp_time_axis(timestamps, time_scale):
    converted = [float(t) for t in timestamps]
    origin = converted[0]
    span = converted[-1] - origin
    if span > 0 and time_scale > 0:
        k = time_scale / span
        return [(c - origin) * k for c in converted]
    return converted


def segment_distance(T, V, s, e, i):
    dt = T[e] - T[s]
    dv = V[e] - V[s]
    u = dt * dt + dv * dv
    if u != 0:
        f = ((V[i] - V[s]) * dv + (T[i] - T[s]) * dt) / u
        if f < 0:
            f = 0.0
        if f > 1:
            f = 1.0
        ev = V[i] - (V[s] + f * dv)
        et = T[i] - (T[s] + f * dt)
    else:
        # Both ends coincide in the plane: measure to the first one.
        ev = V[i] - V[s]
        et = T[i] - T[s]
    # Products, not ** 2: Python's float power raises on overflow.
    return math.sqrt(ev * ev + et * et)


def farthest(T, V, s, e):
    """The split of the segment from s to e: (its distance, its index), the
    lowest index among equal distances."""
    best_distance, best = 0.0, s + 1
    for i in range(s + 1, e):
        d = segment_distance(T, V, s, e, i)
        if d > best_distance:
            best_distance, best = d, i
    return best_distance, best


def rdp_select(T, V, epsilon):
    n = len(V)
    keep = [False] * n
    keep[0] = True
    if n == 1:
        return keep
    keep[n - 1] = True
    if n == 2:
        return keep
    stack = [(0, n - 1)]
    while stack:
        s, e = stack.pop()
        if s + 1 >= e:
            continue
        best_distance, best = farthest(T, V, s, e)
        if best_distance > epsilon:
            keep[best] = True
            stack.append((s, best))
            stack.append((best, e))
    return keep


def simplify_rdp(timestamps, values, epsilon, time_scale):
    if len(values) <= 2:
        return [True] * len(values)
    return rdp_select(rdp_time_axis(timestamps, time_scale), values, epsilon)


# ---------------------------------------------------------------------------
# Visvalingam-Whyatt, with its own heap: among equal areas the order is the
# one these exact moves produce.


def heap_push(heap, entry):
    heap.append(entry)
    heap_sift_up(heap, len(heap) - 1, entry)


def heap_sift_up(heap, hole, entry):
    while hole > 0:
        parent = (hole - 1) // 2
        if not heap[parent][0] > entry[0]:
            break
        heap[hole] = heap[parent]
        hole = parent
    heap[hole] = entry


def heap_pop(heap):
    top = heap[0]
    last = heap.pop()
    if not heap:
        return top
    size = len(heap)
    hole = 0
    while 2 * hole + 2 < size:
        left, right = 2 * hole + 1, 2 * hole + 2
        child = left if heap[left][0] < heap[right][0] else right
        heap[hole] = heap[child]
        hole = child
    if 2 * hole + 1 < size:
        heap[hole] = heap[2 * hole + 1]
        hole = 2 * hole + 1
    heap_sift_up(heap, hole, last)
    return top


def simplify_vw(timestamps, values, n_out, time_scale):
    n = len(values)
    m = max(n_out, 2)
    if m >= n:
        return [True] * n
    V = values
    converted = [float(t) for t in timestamps]
    T = [c - converted[0] for c in converted]
    width = time_scale if time_scale > 0 else 1.0
    if T[n - 1] > 0:
        k = width / T[n - 1]
        T = [t * k for t in T]

    def tri(p, k, q):
        return 0.5 * abs((V[q] - V[p]) * (T[k] - T[p]) - (T[q] - T[p]) * (V[k] - V[p]))

    prev = [max(i - 1, 0) for i in range(n)]
    nxt = [min(i + 1, n - 1) for i in range(n)]
    area = [0.0] * n
    version = [0] * n
    removed = [False] * n
    heap = []
    for k in range(1, n - 1):
        area[k] = tri(k - 1, k, k + 1)
        heap_push(heap, (bits_of(area[k]), k, 0))

    count = n
    largest_removed = 0.0
    while count > m:
        entry = None
        while heap:
            candidate = heap_pop(heap)
            if candidate[2] == version[candidate[1]]:
                entry = candidate
                break
        if entry is None:
            break
        i = entry[1]
        count -= 1
        if area[i] > largest_removed:
            largest_removed = area[i]
        removed[i] = True
        p, q = prev[i], nxt[i]
        nxt[p] = q
        prev[q] = p
        if p != 0:
            raw = tri(prev[p], p, q)
            area[p] = largest_removed if largest_removed > raw else raw
            version[p] += 1
            heap_push(heap, (bits_of(area[p]), p, version[p]))
        if q != n - 1:
            raw = tri(p, q, nxt[q])
            area[q] = largest_removed if largest_removed > raw else raw
            version[q] += 1
            heap_push(heap, (bits_of(area[q]), q, version[q]))
    return [i == 0 or i == n - 1 or not removed[i] for i in range(n)]


# ---------------------------------------------------------------------------
# RDP-N: bisection over trial tolerances


def simplify_rdpn(timestamps, values, n_out, time_scale):
    n = len(values)
    target = max(n_out, 2)
    if target >= n:
        return [True] * n
    hi = time_scale
    best = simplify_rdp(timestamps, values, hi, time_scale)
    if sum(best) > target:
        # Only a squared distance that overflows to +inf gets past tolerance
        # time_scale; start from the two ends, which that mask holds otherwise.
        best = [i == 0 or i == n - 1 for i in range(n)]
    lo = 0.0
    budget = 50
    while True:
        mid = (lo + hi) * 0.5
        current = simplify_rdp(timestamps, values, mid, time_scale)
        if sum(current) <= target:
            best, hi = current, mid
        else:
            lo = mid
        if hi > 0 and (hi - lo) / hi < 1e-9:
            break
        budget -= 1
        if budget == 0:
            break
    return best


# ---------------------------------------------------------------------------
# Interpolation and the two error measures


def interpolate_between(t, t_left, t_right, y_left, y_right):
    frac = float(t - t_left) / float(t_right - t_left)
    return frac * (y_right - y_left) + y_left


def interpolate(timestamps, values, t):
    """The curve through a series at t, held constant beyond its ends."""
    if t <= timestamps[0]:
        return values[0]
    if t >= timestamps[-1]:
        return values[-1]
    lo, hi = 0, len(timestamps) - 2
    while lo < hi:
        mid = (lo + hi + 1) // 2
        if t < timestamps[mid]:
            hi = mid - 1
        else:
            lo = mid
    return interpolate_between(t, timestamps[lo], timestamps[lo + 1], values[lo], values[lo + 1])


def max_deviation(timestamps, values, kept_timestamps, kept_values):
    k = len(kept_timestamps)
    kept = set(kept_timestamps)
    deviation_max = 0.0
    j = 0
    for t, v in zip(timestamps, values):
        if t in kept:
            continue
        while j + 1 < k - 1 and t >= kept_timestamps[j + 1]:
            j += 1
        line = interpolate_between(t, kept_timestamps[j], kept_timestamps[j + 1], kept_values[j], kept_values[j + 1])
        deviation = abs(v - line)
        deviation_max = deviation if deviation > deviation_max else deviation_max
    return deviation_max


def max_reconstruction_error(timestamps, values, kept_timestamps, kept_values):
    """max_error as documented: the largest |value - reconstruction| over every
    input point, the reconstruction being the kept points joined by straight
    lines and held flat outside them. The tests check the module's statistic
    against this rather than against the module's own interpolate, which a
    fault in the shared arithmetic would bend the same way."""
    # Python ints: differences of NumPy int64s would wrap beyond 2^63 - 1.
    kept_timestamps = [int(t) for t in kept_timestamps]
    kept_values = [float(v) for v in kept_values]
    error_max = 0.0
    for t, v in zip(timestamps, values):
        error = abs(float(v) - interpolate(kept_timestamps, kept_values, int(t)))
        error_max = error if error > error_max else error_max
    return error_max


# ---------------------------------------------------------------------------
# Quantisation


def quant_bits_for(value_range, tolerance):
    ratio = ceil_float(ieee_divide(value_range, tolerance))
    x = ratio + 1
    # log2 is finite only for a finite x > 0; anything else has no bit count.
    if not (math.isfinite(x) and x > 0):
        return 32
    bits = ceil_float(math.log2(x))
    return int(min(max(bits, 1.0), 32.0))


def quantise_values(kept_values, tolerance):
    """Returns (codes, quant_bits, value_min, value_range, dequantised)."""
    smallest, largest = math.inf, -math.inf
    for v in kept_values:
        smallest = v if v < smallest else smallest
        largest = v if v > largest else largest
    span = largest - smallest
    k = len(kept_values)
    if not span > 0:
        return [0] * k, 1, smallest, 0.0, [smallest] * k
    quant_bits = quant_bits_for(span, tolerance)
    quant_scale = float((1 << quant_bits) - 1) / span
    if math.isinf(quant_scale):
        codes = [0] * k
    else:
        codes = [round_half_away((v - smallest) * quant_scale) for v in kept_values]
    assert all(0 <= c < (1 << quant_bits) for c in codes), "code outside its bit width"
    dequantised = [c / quant_scale + smallest for c in codes]
    if not all(math.isfinite(d) for d in dequantised):
        raise ValueError("taverlin: value range too large")
    return codes, quant_bits, smallest, span, dequantised


# ---------------------------------------------------------------------------
# Stream encoder


def encode_stream(method, codes, quant_bits, value_min, value_range, kept_timestamps, n_input):
    # The header keeps the low 32 bits of the input count.
    return stream(
        codes,
        kept_timestamps,
        quant_bits=quant_bits,
        value_min=value_min,
        value_range=value_range,
        method=method,
        n_input=n_input & 0xFFFFFFFF,
    )


# ---------------------------------------------------------------------------
# The pipeline


def compress(timestamps, values, method, n_out, epsilon):
    """Returns (stream, stats) as compress_*_stats would, or raises ValueError."""
    timestamps = [int(t) for t in timestamps]
    values = [float(v) for v in values]
    time_scale = time_scale_of(validate(timestamps, values))
    n = len(values)
    if method == VW:
        mask = simplify_vw(timestamps, values, n_out, time_scale)
    elif method == RDPN:
        mask = simplify_rdpn(timestamps, values, n_out, time_scale)
    else:
        mask = simplify_rdp(timestamps, values, epsilon, time_scale)
    kept_timestamps = [t for t, keep in zip(timestamps, mask) if keep]
    kept_values = [v for v, keep in zip(values, mask) if keep]
    k = len(kept_values)

    if method == RDP:
        tolerance = epsilon
    else:
        deviation = 0.0
        if 0 < k < n:
            deviation = max_deviation(timestamps, values, kept_timestamps, kept_values)
        if deviation > 0:
            tolerance = deviation
        elif epsilon > 0:
            tolerance = epsilon
        else:
            tolerance = time_scale / 1000000

    codes, quant_bits, value_min, value_range, dequantised = quantise_values(kept_values, tolerance)
    max_error = max_reconstruction_error(timestamps, values, kept_timestamps, dequantised)
    stream = encode_stream(method, codes, quant_bits, value_min, value_range, kept_timestamps, n)
    stats = {
        "n_input": n,
        "n_kept": k,
        "bytes_raw": 16 * n,
        "bytes_compressed": len(stream),
        "ratio": float(16 * n) / float(len(stream)),
        "max_error": max_error,
        "quant_bits": quant_bits,
    }
    return stream, stats
