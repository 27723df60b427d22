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
row 0: P, rows 1 and 2: real and imaginary w, row 3: [smoothed |e|^2, started].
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

    feat = g.reshape(x, [F, 9, 2])

    def part(first, last, comp):
        return g.reshape(g.slice(feat, [first, comp], [last, comp + 1], [1, 2]), [F, last - first])

    xr, xi = part(0, 4, 0), part(0, 4, 1)
    er, ei = part(4, 5, 0), part(4, 5, 1)
    dhr, dhi = part(5, 9, 0), part(5, 9, 1)

    state = g.reshape(h0, [F, HIDDEN, L])

    def row(r):
        return g.reshape(g.slice(state, [r], [r + 1], [1]), [F, L])

    p_prev = row(0)
    wr = row(1) + dhr
    wi = row(2) + dhi
    misc = row(3)
    see_prev = g.slice(misc, [0], [1], [1])
    started = g.slice(misc, [1], [2], [1])

    p = g.blend(started, p_prev, P_INIT)
    x_power = xr * xr + xi * xi
    e_power = er * er + ei * ei
    see = g.blend(started, BETA * see_prev + (1 - BETA) * e_power, e_power)

    explained = g.op("ReduceSum", p * x_power, g.ints([1]), keepdims=1)
    phi = g.max(see - explained, PHI_FLOOR * see) + EPS
    d = explained + phi
    kr = p * xr / d
    ki = -(p * xi) / d
    p_next = p * (1.0 - p * x_power / d) + (Q_REL * (wr * wr + wi * wi) + Q_ABS)

    kg = g.reshape(g.concat([g.reshape(kr, [F, L, 1]), g.reshape(ki, [F, L, 1])], 2), [1, F, L, 2])
    misc_next = g.concat([see, g.max(started, 1.0), g.const(np.zeros((F, 2), np.float32), "z")], 1)
    rows = [p_next, wr, wi, misc_next]
    h = g.concat([g.reshape(r, [F, 1, L]) for r in rows]
                 + [g.const(np.zeros((F, HIDDEN - len(rows), L), np.float32), "z")], 1)

    g.output("kg", kg, [1, F, L, 2])
    g.output("h", g.reshape(h, [1, F, HIDDEN, L]), [1, F, HIDDEN, L])
    return g


if __name__ == "__main__":
    build().save(sys.argv[1])
