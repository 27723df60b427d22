"""Echo canceller model: Kalman gain of a diagonal frequency-domain Kalman filter.

The caller keeps, per bin f of a 1024-point STFT (hop 256), a four-tap complex
echo path w[f, j] and applies w += K * e; this model supplies K. Its features
per bin are the reference taps X[j] (oldest first), the prior error
e = Y - sum_j X[j] w[j] and the last update dh[j]. The filter treats every bin
and every tap as independent (a diagonal state covariance P[j], real):
  D    = sum_j P[j] |X[j]|^2 + Phi          innovation power
  K[j] = P[j] conj(X[j]) / D                Kalman gain
  P[j] <- P[j] (1 - P[j] |X[j]|^2 / D) + Q[j]
Phi, the near-end (measurement) noise power, is the smoothed prior error power
less the part the tap uncertainty explains, floored at a fraction of it; the
process noise Q[j] = Q_REL * |w[j]|^2 + Q_ABS lets the filter follow a changing
room. The model rebuilds w as the running sum of dh. `h` carries, per bin,
row 0: P, rows 1 and 2: real and imaginary w, row 3: [smoothed |e|^2, started]
(its first two columns; the rest of row 3 and rows 4 to 17 stay zero).
An all-zero `h` means nothing learnt yet: P starts at P_INIT and the error
power at the first frame's.

usage: echo_kalman.py OUT.onnx
"""
import sys

import numpy as np

from graph import Graph

F = 513
L = 4
HIDDEN = 18
P_INIT = 0.5        # prior variance of a tap; echo paths of a loudspeaker and microphone are below unit gain
Q_REL = 1e-2        # per-frame drift of the echo path, relative to its power
Q_ABS = 1e-6
BETA = 0.8          # smoothing of the prior error power
PHI_FLOOR = 0.3     # Phi never below this share of the error power, which slows adaptation in double talk
EPS = 1e-10


def build():
    g = Graph("echo_kalman", 18)
    x = g.input("x", [1, F, 9, 2])
    h0 = g.input("h0", [1, F, HIDDEN, L])

    # Bins last, so that every per-tap quantity is one contiguous row of F values.
    feat = g.reshape(g.op("Transpose", x, perm=[3, 2, 1, 0]), [18, F])  # row = part * 9 + feature

    def rows(tensor, first, last):
        return g.slice(tensor, [first], [last], [0])

    xr, xi = rows(feat, 0, 4), rows(feat, 9, 13)
    er, ei = rows(feat, 4, 5), rows(feat, 13, 14)
    dhr, dhi = rows(feat, 5, 9), rows(feat, 14, 18)

    used = 3 * L + 2  # P, real w, imaginary w, then the error power and the flag
    state = g.slice(g.reshape(h0, [F, HIDDEN * L]), [0], [used], [1])
    state = g.op("Transpose", state, perm=[1, 0])  # row = r * 4 + tap
    p_prev = rows(state, 0, L)
    wr = rows(state, L, 2 * L) + dhr
    wi = rows(state, 2 * L, 3 * L) + dhi
    see_prev = rows(state, 3 * L, 3 * L + 1)
    started = rows(state, 3 * L + 1, 3 * L + 2)

    p = g.blend(started, p_prev, P_INIT)
    x_power = xr * xr + xi * xi
    e_power = er * er + ei * ei
    see = g.blend(started, BETA * see_prev + (1 - BETA) * e_power, e_power)

    explained = g.op("ReduceSum", p * x_power, g.ints([0]), keepdims=1)
    phi = g.max(see - explained, PHI_FLOOR * see) + EPS
    d = explained + phi
    kr = p * xr / d
    ki = -(p * xi) / d
    p_next = p * (1.0 - p * x_power / d) + (Q_REL * (wr * wr + wi * wi) + Q_ABS)

    # (2, L, F) -> (F, L, 2)
    kg = g.reshape(g.op("Transpose", g.concat([kr, ki], 0), perm=[1, 0]), [1, F, 2, L])
    kg = g.op("Transpose", kg, perm=[0, 1, 3, 2])
    h = g.op("Transpose", g.concat([p_next, wr, wi, see, g.max(started, 1.0)], 0), perm=[1, 0])
    h = g.reshape(g.op("Pad", h, g.ints([0, 0, 0, HIDDEN * L - used])), [1, F, HIDDEN, L])

    g.output("kg", kg, [1, F, L, 2])
    g.output("h", h, [1, F, HIDDEN, L])
    return g


if __name__ == "__main__":
    build().save(sys.argv[1])
