"""Echo canceller model: Kalman gain of a diagonal frequency-domain Kalman filter.

The caller keeps, per bin f of a 1024-point STFT (hop 256), a four-tap complex
echo path w[f, j] and applies w += K * e; this model supplies K. Its features
per bin are the reference taps X[j] (oldest first), the prior error
e = Y - sum_j X[j] w[j] and the last update dh[j]. The filter treats every bin
and every tap as independent (a diagonal state covariance P[j], real):
  D    = sum_j P[j] |X[j]|^2 + Phi          innovation power
  K[j] = P[j] conj(X[j]) / D                Kalman gain
  P[j] <- P[j] (1 - P[j] |X[j]|^2 / D) + Q_REL[j] |w[j]|^2 + Q_ABS
The caller's output is the error after the update, e Phi / D, so Phi, the
near-end (measurement) power, decides how much of a bin's error is taken as
echo. With the far end alone the error left is mostly what four taps cannot
hold of a room (onsets, reverberation), so Phi follows the smoothed error
after the update: the gain stays high and the filter follows the room frame by
frame, which also relearns a changed echo path within a few frames. The oldest
taps (the reverberant tail, which four taps follow rather than hold) drift
fastest and the newest (the direct path, most of the echo and what a near-end
talker would pull away) slowest. The smoothed power never stays above
ERROR_CAP times the frame's own error: the error of a frame bounds the
near end in it, so when a near-end talker stops, Phi falls at once and the
filter learns again at full speed instead of waiting for the smoothing. A near-end
talker shows as error beyond what the echo explains: Phi rises to the excess
wherever the error exceeds DT_RATIO times the echo the filter predicts,
sum_j (|w[j]|^2 + P[j]) |X[j]|^2, and in every bin to SHARE_WEIGHT times the
share of the whole error such bins hold, since speech is broadband. A far-end
onset (the newest tap stronger than the three older ones together) raises the
error without any near end and is not taken as one.

The first HOLD frames after a cleared state only fill the reference history:
a cleared canceller starts from zeroed frames, so those frames hold only part
of the signal, and the echo in them comes partly from reference samples the
frames no longer contain. Learning from them misleads the rest of the replay,
most of all in double talk, so Phi is HELD there and K all but zero.

The model rebuilds w as the running sum of dh. h keeps the state bins last,
in its first ROWS * 513 values read flat: rows of 513 values, 0 to 7, w as re,
im of taps 0 to 3; 8 to 11, P - P_INIT; 12, the smoothed error power after the
update; 13, the frames seen since the state was cleared; the rest stay zero.
So an all-zero h means nothing learnt yet: P starts at P_INIT, the filter
holds for HOLD frames and the error power starts at the first frame's. ROWS
is a multiple of 8, so the state fills whole bins of h and the rest is one
zero padding.

The graph works with the bins last (rows of 513 values): ONNX Runtime's
element-wise kernels are many times slower when they broadcast along a short
last dimension. Its transposes are Einsums, which the runtime's layout pass
leaves alone (it would merge a Transpose and the Reshapes around it into a
slow transpose of four dimensions).

usage: echo_kalman.py OUT.onnx
"""
import sys

import numpy as np

from graph import Graph

F = 513
L = 4
HIDDEN = 18
STATE = 2 * L + L + 2  # w, P, the error power, the frame count
ROWS = 16              # state rows kept in h
P_INIT = 0.5           # prior variance of a tap; echo paths of a loudspeaker and microphone are below unit gain
# Per-frame drift of each tap (oldest first) relative to its power: the room is followed, not averaged.
Q_REL = np.array([3e-2, 2e-2, 1e-2, 3e-3], np.float32).reshape(L, 1, 1)
Q_ABS = 1e-7
BETA = 0.9             # smoothing of the error power after the update
ERROR_CAP = 2.0        # the smoothed error power stays below this many times the frame's error
DT_RATIO = 10.0        # error beyond this many times the predicted echo is a near-end talker
SHARE_WEIGHT = 3.0     # weight of the near end's share of the whole error in every bin
HOLD = 3               # frames after a cleared state that only fill the history
HELD = 1e30            # Phi while holding: K all but zero, so w and P stay
EPS = 1e-10
assert STATE <= ROWS and ROWS * F % (HIDDEN * L) == 0


def build():
    g = Graph("echo_kalman", 18)
    x = g.input("x", [1, F, 9, 2])
    h0 = g.input("h0", [1, F, HIDDEN, L])

    def transposed(v):
        return g.op("Einsum", v, equation="ij->ji")

    def sum_over(v, axes):
        return g.op("ReduceSum", v, g.ints(axes), keepdims=1)

    feat = g.reshape(transposed(g.reshape(x, [F, 18])), [9, 2, F])  # (feature, re/im, bin)
    xs, e, dh = g.op("Split", feat, g.ints([L, 1, L]), axis=0, outputs=3)
    state = g.slice(g.reshape(h0, [HIDDEN * L, 1, F]), [0], [STATE], [0])
    w_prev, p_offset, power_prev, frames = g.op("Split", state, g.ints([2 * L, L, 1, 1]), axis=0, outputs=4)
    held = g.op("Less", frames, g.lift(HOLD))
    w = g.reshape(w_prev, [L, 2, F]) + dh
    p = p_offset + P_INIT  # (L, 1, F)

    x_power = sum_over(xs * xs, [1])  # (L, 1, F)
    e_power = sum_over(e * e, [1])    # (1, 1, F)
    w_power = sum_over(w * w, [1])
    px = p * x_power
    explained = sum_over(px, [0])
    echo = sum_over((w_power + p) * x_power, [0])

    onset = sum_over(x_power * g.const(np.array([-1, -1, -1, 1], np.float32).reshape(L, 1, 1)), [0])
    excess = g.op("Relu", e_power - DT_RATIO * echo)
    near = g.op("Where", g.op("Greater", onset, g.lift(0.0)), g.lift(0.0), excess)
    share = g.op("ReduceSum", near, keepdims=0) / (g.op("ReduceSum", e_power, keepdims=0) + EPS)

    power_prev = g.op("Where", g.op("Greater", power_prev, g.lift(0.0)), power_prev, e_power)
    power_prev = g.op("Min", power_prev, ERROR_CAP * e_power)
    phi = g.max(power_prev, near, (SHARE_WEIGHT * share) * e_power, g.op("Where", held, g.lift(HELD), g.lift(EPS)))
    inv_d = g.op("Reciprocal", explained + phi)

    pd = p * inv_d  # P / D
    kg = pd * (xs * g.const(np.array([1, -1], np.float32).reshape(1, 2, 1)))  # P conj(X) / D
    kg = g.reshape(transposed(g.reshape(kg, [2 * L, F])), [1, F, L, 2])

    p_next = p - pd * px + g.const(Q_REL, "q_rel") * w_power + (Q_ABS - P_INIT)  # kept as P - P_INIT
    after = phi * inv_d
    power_next = g.op("Where", held, power_prev, BETA * power_prev + (1 - BETA) * (after * after * e_power))

    spare = g.const(np.zeros((ROWS - STATE, 1, F), np.float32), "spare")
    state = g.concat([g.reshape(w, [2 * L, 1, F]), p_next, power_next, frames + 1.0, spare], 0)
    bins = ROWS * F // (HIDDEN * L)
    h = g.op("Pad", g.reshape(state, [1, bins, HIDDEN, L]), g.ints([0, 0, 0, 0, 0, F - bins, 0, 0]))

    g.output("kg", kg, [1, F, L, 2])
    g.output("h", h, [1, F, HIDDEN, L])
    return g


if __name__ == "__main__":
    build().save(sys.argv[1])
