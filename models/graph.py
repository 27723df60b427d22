"""A small builder for ONNX graphs written as arithmetic on named values.

The generators beside this file describe their signal processing with ordinary
operators (a + b, a * 0.5, g.max(a, b)); every operation becomes one ONNX node and
every Python number one float32 initializer, so the generated graph reads like
the algorithm it computes.
"""
import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


class Value:
    def __init__(self, graph, name):
        self.g = graph
        self.name = name

    def _bin(self, op, other, swap=False):
        other = self.g.lift(other)
        a, b = (other, self) if swap else (self, other)
        return self.g.op(op, a, b)

    def __add__(self, o): return self._bin("Add", o)
    def __radd__(self, o): return self._bin("Add", o, True)
    def __sub__(self, o): return self._bin("Sub", o)
    def __rsub__(self, o): return self._bin("Sub", o, True)
    def __mul__(self, o): return self._bin("Mul", o)
    def __rmul__(self, o): return self._bin("Mul", o, True)
    def __truediv__(self, o): return self._bin("Div", o)
    def __rtruediv__(self, o): return self._bin("Div", o, True)
    def __neg__(self): return self.g.op("Neg", self)
    def __gt__(self, o): return self.g.as_float(self._bin("Greater", o))
    def __lt__(self, o): return self.g.as_float(self._bin("Less", o))


class Graph:
    def __init__(self, name, opset):
        self.name = name
        self.opset = opset
        self.nodes = []
        self.initializers = []
        self.inputs = []
        self.outputs = []
        self.count = 0
        self.scalars = {}

    def fresh(self, hint):
        self.count += 1
        return f"{hint}_{self.count}"

    def input(self, name, shape, dtype=TensorProto.FLOAT):
        self.inputs.append(helper.make_tensor_value_info(name, dtype, shape))
        return Value(self, name)

    def output(self, name, value, shape, dtype=TensorProto.FLOAT):
        self.nodes.append(helper.make_node("Identity", [value.name], [name]))
        self.outputs.append(helper.make_tensor_value_info(name, dtype, shape))

    def const(self, array, hint="c"):
        array = np.asarray(array)
        name = self.fresh(hint)
        self.initializers.append(numpy_helper.from_array(array, name))
        return Value(self, name)

    def lift(self, x):
        if isinstance(x, Value):
            return x
        key = float(x)
        if key not in self.scalars:
            self.scalars[key] = self.const(np.float32(key), "k")
        return self.scalars[key]

    def ints(self, values):
        return self.const(np.asarray(values, dtype=np.int64), "i")

    def op(self, op_type, *inputs, outputs=1, **attrs):
        names = [self.fresh(op_type.lower()) for _ in range(outputs)]
        ins = [self.lift(i).name if i is not None else "" for i in inputs]
        self.nodes.append(helper.make_node(op_type, ins, names, name=names[0], **attrs))
        values = [Value(self, n) for n in names]
        return values[0] if outputs == 1 else values

    # Helpers over the operators, kept to what the generators use.
    def as_float(self, x):
        return self.op("Cast", x, to=TensorProto.FLOAT)

    def max(self, *xs):
        return self.op("Max", *xs)

    def min(self, *xs):
        return self.op("Min", *xs)

    def blend(self, flag, if_one, if_zero):
        """flag * if_one + (1 - flag) * if_zero, for a 0/1 float flag."""
        return if_zero + flag * (if_one - if_zero)

    def reshape(self, x, shape):
        return self.op("Reshape", x, self.ints(shape))

    def slice(self, x, starts, ends, axes):
        return self.op("Slice", x, self.ints(starts), self.ints(ends), self.ints(axes))

    def concat(self, xs, axis):
        return self.op("Concat", *xs, axis=axis)

    def model(self):
        graph = helper.make_graph(self.nodes, self.name, self.inputs, self.outputs, self.initializers)
        model = helper.make_model(
            graph,
            opset_imports=[helper.make_opsetid("", self.opset)],
            producer_name="tarvex-models",
        )
        # An IR version every ONNX Runtime release since 1.14 reads.
        model.ir_version = 8
        onnx.checker.check_model(model, full_check=True)
        return model

    def save(self, path):
        onnx.save(self.model(), path)
