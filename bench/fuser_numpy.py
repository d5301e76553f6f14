#!/usr/bin/python3
"""NumPy's time for the fusions of bench/em_bench's *ReadyData benchmarks, on the same shapes.

np.sum(axis=0) and np.average(axis=0, weights=...) on an ndarray that exists already (the fused
input is the only thing timed), best of five runs. Needs Debian's python3-numpy; not part of the
tests.  Usage: /usr/bin/python3 bench/fuser_numpy.py (the system Python, which has it)
"""
import timeit

import numpy as np

rng = np.random.default_rng(42)
for count, dimension in ((2, 1536), (8, 3072)):
    a = rng.uniform(-1.0, 1.0, size=(count, dimension))
    w = np.full(count, 0.125)
    for name, f in (("sum", lambda: a.sum(axis=0)), ("weighted average", lambda: np.average(a, axis=0, weights=w))):
        number = 2000
        best = min(timeit.repeat(f, number=number, repeat=5)) / number
        print(f"{count} x {dimension} {name}: {best * 1e6:.2f} us")
