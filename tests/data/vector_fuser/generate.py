#!/usr/bin/python3
"""Writes goldens.json: what NumPy computes for the vector fuser cases.

Run with Debian's python3 and python3-numpy (1:1.24.2-1+deb12u1) from this folder and commit the
result; the tests read it and need no Python. Doubles are stored by their bit pattern, so every
case is exact (NaN included). The fusers' own checks come before the arithmetic, as they do in the
library: their errors are written here as the library words them; NumPy's own failures (an empty
weight list, weights summing to zero) as NumPy words them.
"""
import json
import random
import struct
from pathlib import Path

import numpy as np

assert np.__version__ == "1.24.2", "goldens are those of Debian's python3-numpy 1:1.24.2"


def bits(x) -> str:
    return "%016x" % struct.unpack("<Q", struct.pack("<d", float(x)))[0]


EMPTY = "Vectors cannot be empty. Provide at least one vector and retry."
DIMENSION = "All vectors must have the same dimension. Provide vectors with equal dimensions and retry."


def fuse(kind, vectors, weights):
    """The fuser as the library specifies it, with NumPy doing the arithmetic."""
    if not vectors or not vectors[0]:
        return {"error": "RidiziradValueError", "message": EMPTY}
    if any(len(v) != len(vectors[0]) for v in vectors):
        return {"error": "RidiziradValueError", "message": DIMENSION}
    if kind == "sum":
        return {"vector": [bits(x) for x in np.array(vectors, dtype=np.float64).sum(axis=0)]}
    if weights and len(weights) != len(vectors):
        return {
            "error": "RidiziradValueError",
            "message": f"Number of weights ({len(weights)}) must match number of vectors ({len(vectors)}). "
            "Provide one weight per vector and retry.",
        }
    try:
        out = np.average(np.array(vectors, dtype=np.float64), axis=0, weights=weights)
    except ZeroDivisionError as error:
        return {"error": "ZeroDivisionError", "message": str(error)}
    except ValueError as error:
        return {"error": "ValueError", "message": str(error)}
    return {"vector": [bits(x) for x in out]}


def case(name, kind, vectors, weights=None, build=None):
    entry = {"name": name, "fuser": kind, "vectors": [[bits(x) for x in v] for v in vectors]}
    if weights is not None:
        entry["weights"] = weights
    if build is not None:
        entry["build"] = build
    entry["expect"] = fuse(kind, vectors, weights)
    return entry


PAIR = [[1.0, 2.0], [5.0, 6.0]]
rng = random.Random(20251217)
WIDE = [[rng.uniform(-1, 1) for _ in range(65)] for _ in range(8)]
WIDE_WEIGHTS = [rng.uniform(0.05, 2.0) for _ in range(8)]
MANY = [[rng.uniform(-1, 1) for _ in range(3)] for _ in range(150)]
MANY_WEIGHTS = [rng.uniform(-0.5, 2.0) for _ in range(150)]

cases = [
    case("average of two", "average", [[1, 2], [3, 4]]),
    case("sum of two", "sum", [[1, 2], [3, 4]]),
    case("average of one", "average", [[1, 2]]),
    case("sum of one", "sum", [[1, 2]]),
    case("weights 3 and 1", "average", PAIR, [3, 1]),
    case("weights 0.75 and 0.25", "average", PAIR, [0.75, 0.25]),
    case("negative weight", "average", PAIR, [2, -1]),
    case("weights summing to zero", "average", PAIR, [1, -1]),
    case("empty weights", "average", PAIR, []),
    case("one weight for two vectors", "average", PAIR, [0.5]),
    case("no vector (average)", "average", []),
    case("no vector (sum)", "sum", []),
    case("an empty vector", "average", [[]]),
    case("a later empty vector", "sum", [[1.0], []]),
    case("shorter second vector", "average", [[1.0, 2.0], [3.0]]),
    case("NaN element", "average", [[1.0, float("nan")], [3.0, 4.0]]),
    case("NaN element in a sum", "sum", [[float("nan"), 1.0], [3.0, 4.0]]),
    case("eight wide vectors", "average", WIDE),
    case("eight wide vectors, weighted", "average", WIDE, WIDE_WEIGHTS),
    case("eight wide vectors, summed", "sum", WIDE),
    case("150 vectors, weighted", "average", MANY, MANY_WEIGHTS),
    case("150 vectors, weights of 23", "average", MANY[:23], MANY_WEIGHTS[:23]),
    case("built from the text 'sum'", "sum", [[1, 2], [3, 4]], build={"text": "sum"}),
    case("built from AVERAGE with weights", "average", PAIR, [0.7, 0.3],
         build={"member": "AVERAGE", "kwargs": {"weights": [0.7, 0.3]}}),
]
# The builder's own refusals: no fuser is built, so nothing is fused.
VALID = "{<VectorFuserType.AVERAGE: 'average'>, <VectorFuserType.SUM: 'sum'>}"
for build, error, message in [
    ({"text": "SUM"}, "RidiziradValueError",
     f"Invalid vector fuser type: 'SUM'. Valid options: {VALID}. Use one of the valid options and retry."),
    ({"text": "mean"}, "RidiziradValueError",
     f"Invalid vector fuser type: 'mean'. Valid options: {VALID}. Use one of the valid options and retry."),
    ({"member": "SUM", "kwargs": {"weights": [0.5, 0.5]}}, "TypeError",
     "SumVectorFuser.__init__() got an unexpected keyword argument 'weights'"),
    ({"member": "AVERAGE", "kwargs": {"weight": [0.5, 0.5]}}, "TypeError",
     "AverageVectorFuser.__init__() got an unexpected keyword argument 'weight'"),
]:
    cases.append({"name": f"built from {build}", "fuser": None, "vectors": [], "build": build,
                  "expect": {"error": error, "message": message}})

# One case a line, so that a regenerated file shows which cases changed.
lines = ",\n".join(json.dumps(c) for c in cases)
Path(__file__).with_name("goldens.json").write_text('{"cases": [\n' + lines + "\n]}\n")
