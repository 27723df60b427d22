"""Noise suppressor model: streaming decision-directed Wiener filter with MCRA noise tracking.

One call is one STFT frame (512-point root-Hann, hop 256, 16 kHz): `mix` holds
the 257 noisy bins Y. Per bin:
  * noise estimate, MCRA (Cohen and Berdugo 2002): the periodogram is smoothed
    across frequency and time into S; a running minimum S_min over windows of
    MIN_WINDOW frames tells speech (S > DELTA * S_min) from noise; the speech
    presence probability p slows the recursive noise average lambda. The
    first window after a start is short so that speech from the first frame
    on does not hold the estimate up for a whole window.
  * gain, two-step noise reduction (Plapous, Marro and Scalart 2006) over a
    decision-directed Wiener filter (Ephraim and Malah 1984): a priori SNR
    xi = A_DD * |S_prev|^2 / lambda + (1 - A_DD) * max(|Y|^2 / lambda - 1, 0),
    G1 = xi / (1 + xi); the second step re-estimates the a priori SNR from the
    current frame, xi2 = G1^2 * |Y|^2 / lambda, which removes the one-frame lag
    of the decision-directed estimate at speech onsets and offsets;
    G = xi2 / (1 + xi2), never below GAIN_FLOOR so speech is never gated out.
`enh` = G * Y. The state lives in the caches: conv_cache holds S, S_min, the
window's running minimum, p and lambda; inter_cache the previous frame's
enhanced power |G Y|^2; tra_cache the position in the minimum window, a
"started" flag and whether the first (short) window is done. All-zero caches
mean nothing learnt yet: the first frame then seeds every estimate from its own
periodogram.

usage: noise_wiener.py OUT.onnx
"""
import sys

import numpy as np

from graph import Graph

BINS = 257
ALPHA_S = 0.6        # time smoothing of the periodogram for minimum tracking
MIN_WINDOW = 60      # frames (0.96 s) per minimum-search window; the minimum spans one to two windows
FIRST_WINDOW = 12    # the first window after a start is short, so the first estimate comes quickly
DELTA = 4.0          # S / S_min above this means speech present
ALPHA_P = 0.1        # smoothing of the speech presence probability
ALPHA_D = 0.95       # noise averaging constant in speech absence
A_DD = 0.95          # decision-directed weighting of the previous frame
XI_MIN = 10 ** (-25 / 10)
GAIN_FLOOR = 10 ** (-20 / 20)
EPS = 1e-12

CONV_SIZE = 2 * 1 * 16 * 16 * 33
TRA_SIZE = 2 * 3 * 1 * 1 * 16
INTER_SIZE = 2 * 1 * 33 * 16


def pack(g, parts, total, shape, axis):
    """The parts one after the other along `axis` (their other axes have length 1), then zeros up to `total`."""
    used = sum(p[1] for p in parts)
    values = [p[0] for p in parts]
    if used < total:
        values.append(g.const(np.zeros([1] * axis + [total - used], np.float32), "pad"))
    return g.reshape(g.concat(values, axis), shape)


def build():
    # The runtime's cost here is nearly all per node (an elementwise node on 257
    # bins costs little more than one on a single value), Slice nodes are among
    # the dearest, and a broadcast along an axis of length 1 is slow: so the
    # caches are cut up by Split, the per-bin values are rows with the bins on
    # the last axis, and only the spectrum's two columns are (BINS, 1).
    g = Graph("noise_wiener", 11)
    mix = g.input("mix", [1, BINS, 1, 2])
    conv = g.input("conv_cache", [2, 1, 16, 16, 33])
    tra = g.input("tra_cache", [2, 3, 1, 1, 16])
    inter = g.input("inter_cache", [2, 1, 33, 16])

    yr, yi = g.op("Split", g.reshape(mix, [BINS, 2]), outputs=2, axis=1)
    power = g.reshape(yr * yr + yi * yi, [BINS])

    stored = g.reshape(g.slice(g.reshape(conv, [CONV_SIZE]), [0], [5 * BINS], [0]), [5, BINS])
    s_prev, s_min_prev, s_tmp_prev, p_prev, noise_prev = g.op("Split", stored, outputs=5, axis=0)
    enh_power_prev = g.slice(g.reshape(inter, [INTER_SIZE]), [0], [BINS], [0])
    position, started, first_done, _ = g.op("Split", g.reshape(tra, [TRA_SIZE]), outputs=4, axis=0,
                                            split=[1, 1, 1, TRA_SIZE - 3])

    # Smoothing across frequency: 0.25, 0.5, 0.25, edge bins repeated.
    quarter = 0.25 * power
    below = [0] + list(range(BINS - 1))
    above = list(range(1, BINS)) + [BINS - 1]
    left, right = g.op("Split", g.op("Gather", quarter, g.ints([below, above]), axis=0), outputs=2, axis=0)
    s_freq = left + 0.5 * power + right
    s = g.blend(started, ALPHA_S * s_prev + (1 - ALPHA_S) * s_freq, s_freq)

    # Running minimum over the current window, restarted when the window is full.
    s_min = g.blend(started, g.min(s_min_prev, s), s)
    s_tmp = g.blend(started, g.min(s_tmp_prev, s), s)
    next_position = position + 1.0
    window = FIRST_WINDOW + first_done * (MIN_WINDOW - FIRST_WINDOW)
    wrap = next_position > (window - 0.5)
    s_min = g.blend(wrap, s_tmp, s_min)
    s_tmp = g.blend(wrap, s, s_tmp)
    next_position = next_position * (1.0 - wrap)
    first_done = g.max(first_done, wrap)

    # Speech presence and the noise average it gates.
    speech = s > (s_min * DELTA)
    p = ALPHA_P * p_prev + (1 - ALPHA_P) * speech
    alpha = ALPHA_D + (1 - ALPHA_D) * p
    noise = g.blend(started, alpha * noise_prev + (1 - alpha) * power, power)

    # Decision-directed a priori SNR and the Wiener gain.
    denom = noise + EPS
    gamma = power / denom
    xi = A_DD * (enh_power_prev / denom) + (1 - A_DD) * g.max(gamma - 1.0, 0.0)
    xi = g.max(xi, XI_MIN)
    first = xi / (xi + 1.0)
    xi2 = first * first * gamma
    gain = g.max(xi2 / (xi2 + 1.0), GAIN_FLOOR)

    column = g.reshape(gain, [BINS, 1])
    enh = g.reshape(g.concat([column * yr, column * yi], 1), [1, BINS, 1, 2])
    enh_power = gain * gain * power

    g.output("enh", enh, [1, BINS, 1, 2])
    # The five rows fill the first three (16, 33) planes of conv_cache; Pad
    # writes them and the zeros after them straight into the output.
    planes = pack(g, [(s, BINS), (s_min, BINS), (s_tmp, BINS), (p, BINS), (noise, BINS)], 3 * 16 * 33,
                  [1, 1, 3, 16, 33], 1)
    g.output("conv_cache_out", g.op("Pad", planes, g.ints([0, 0, 0, 0, 0, 1, 0, 13, 0, 0]), mode="constant"),
             [2, 1, 16, 16, 33])
    g.output("tra_cache_out",
             pack(g, [(next_position, 1), (g.max(started, 1.0), 1), (first_done, 1)], TRA_SIZE, [2, 3, 1, 1, 16], 0),
             [2, 3, 1, 1, 16])
    g.output("inter_cache_out", pack(g, [(enh_power, BINS)], INTER_SIZE, [2, 1, 33, 16], 1), [2, 1, 33, 16])
    return g


if __name__ == "__main__":
    build().save(sys.argv[1])
