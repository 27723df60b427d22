"""Models for tests only, never built into the program.

  identity_noise: the noise suppressor's interface with enh = mix and every
                  cache passed through, so a caller's framing, delay and gain
                  can be checked exactly.
  zero_echo:      the echo canceller's interface with kg = 0 and h = h0: the
                  echo path estimate never moves.
  probe:          a tiny model for the runtime wrapper: dynamic shapes, a 64-bit
                  integer input and a 64-bit integer output.

usage: test_models.py KIND OUT.onnx
"""
import sys

import numpy as np
from onnx import TensorProto

from graph import Graph


def identity_noise():
    g = Graph("identity_noise", 11)
    shapes = {"mix": [1, 257, 1, 2], "conv_cache": [2, 1, 16, 16, 33],
              "tra_cache": [2, 3, 1, 1, 16], "inter_cache": [2, 1, 33, 16]}
    values = {name: g.input(name, shape) for name, shape in shapes.items()}
    g.output("enh", values["mix"], shapes["mix"])
    for name in ("conv_cache", "tra_cache", "inter_cache"):
        g.output(name + "_out", values[name], shapes[name])
    return g


def zero_echo():
    g = Graph("zero_echo", 18)
    g.input("x", [1, 513, 9, 2])
    h0 = g.input("h0", [1, 513, 18, 4])
    g.output("kg", g.const(np.zeros((1, 513, 4, 2), np.float32), "zero"), [1, 513, 4, 2])
    g.output("h", h0, [1, 513, 18, 4])
    return g


def probe():
    # plus = a + 1, scaled = a * n, next = n + 1
    g = Graph("probe", 18)
    a = g.input("a", ["rows", "cols"])
    n = g.input("n", [1], TensorProto.INT64)
    g.output("plus", a + 1.0, ["rows", "cols"])
    g.output("scaled", a * g.as_float(n), ["rows", "cols"])
    g.output("next", g.op("Add", n, g.ints([1])), [1], TensorProto.INT64)
    return g


if __name__ == "__main__":
    {"identity_noise": identity_noise, "zero_echo": zero_echo, "probe": probe}[sys.argv[1]]().save(sys.argv[2])
