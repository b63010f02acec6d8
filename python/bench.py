#!/usr/bin/env python3
"""Times yalo.decode of the compound sample at full resolution (RGB) against
libyalo's C interface making the same image, interleaved in one run.

    python3 python/bench.py [--rounds N] [--file F] [--library build/libyalo.a]

The C side (bench_c.c) is compiled here against the release build's static
library and called through ctypes; it times itself, in C. Each round times
one decoding on each side, in alternating order; the figure is the ratio of
the medians (Python over C).
"""

import argparse
import ctypes
import os
import statistics
import subprocess
import tempfile
import time
from pathlib import Path

import yalo

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent


def build_c(library, out):
    compiler = os.environ.get("CC", "cc")
    subprocess.check_call([compiler, "-std=c99", "-O2", "-Wall", "-Wextra", "-Werror", "-shared",
                           "-fPIC", "-I", str(ROOT / "include"), str(HERE / "bench_c.c"),
                           str(library), "-Wl,--exclude-libs,ALL", "-lstdc++", "-lm", "-pthread",
                           "-o", str(out)])
    c = ctypes.CDLL(str(out))
    c.bench_decode.restype = ctypes.c_double
    c.bench_decode.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_int]
    return c


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=30)
    parser.add_argument("--file", default=str(ROOT / "examples" / "sample.yalo"))
    parser.add_argument("--library", default=str(ROOT / "build" / "libyalo.a"))
    args = parser.parse_args()

    data = Path(args.file).read_bytes()
    with tempfile.TemporaryDirectory() as scratch:
        c = build_c(args.library, Path(scratch) / "bench_c.so")

        def c_once():
            t = c.bench_decode(data, len(data), 1)
            if t < 0:
                raise SystemExit(f"the C side failed: {yalo._yalo.status_name(int(-t))}")
            return t

        def py_once():
            start = time.perf_counter()
            pixels = yalo.decode(data, reduction=1)
            del pixels
            return time.perf_counter() - start

        shape = yalo.decode(data, reduction=1).shape
        c_once(), py_once()  # warm up both
        c_times, py_times = [], []
        for i in range(args.rounds):
            if i % 2:
                c_times.append(c_once())
                py_times.append(py_once())
            else:
                py_times.append(py_once())
                c_times.append(c_once())

    c_ms, py_ms = statistics.median(c_times) * 1e3, statistics.median(py_times) * 1e3
    print(f"{Path(args.file).name}: {shape[1]} x {shape[0]} RGB at full resolution, "
          f"{args.rounds} rounds, medians")
    print(f"  C interface  {c_ms:8.2f} ms  (best {min(c_times) * 1e3:.2f})")
    print(f"  Python       {py_ms:8.2f} ms  (best {min(py_times) * 1e3:.2f})")
    print(f"  ratio        {py_ms / c_ms:8.3f}")


if __name__ == "__main__":
    main()
