"""Checks a model file's interface and stores it as raw DEFLATE for embedding.

usage: pack.py IN OUT --inputs a,b --outputs c,d [--sha256 HEX] [--opset N]

The input and output names must match exactly and in order, so a model that
would not fit its caller fails the build instead of the first run. With
--sha256 the file must have exactly that digest (a pinned third-party model).
"""
import argparse
import hashlib
import sys
import zlib

import onnx


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("src")
    ap.add_argument("dst")
    ap.add_argument("--inputs", required=True)
    ap.add_argument("--outputs", required=True)
    ap.add_argument("--sha256")
    ap.add_argument("--opset", type=int)
    args = ap.parse_args()

    data = open(args.src, "rb").read()
    if args.sha256:
        digest = hashlib.sha256(data).hexdigest()
        if digest != args.sha256.lower():
            sys.exit(f"{args.src}: SHA-256 {digest}, expected {args.sha256}")

    model = onnx.load_from_string(data)
    inputs = [i.name for i in model.graph.input
              if i.name not in {init.name for init in model.graph.initializer}]
    outputs = [o.name for o in model.graph.output]
    want_in = args.inputs.split(",")
    want_out = args.outputs.split(",")
    if inputs != want_in or outputs != want_out:
        sys.exit(f"{args.src}: inputs {inputs} outputs {outputs}, expected {want_in} {want_out}")
    if args.opset is not None:
        opset = next((o.version for o in model.opset_import if o.domain in ("", "ai.onnx")), None)
        if opset != args.opset:
            sys.exit(f"{args.src}: opset {opset}, expected {args.opset}")

    # wbits -15: a raw DEFLATE stream, no zlib or gzip header.
    packer = zlib.compressobj(9, zlib.DEFLATED, -15, 9)
    packed = packer.compress(data) + packer.flush()
    with open(args.dst, "wb") as f:
        f.write(packed)


if __name__ == "__main__":
    main()
