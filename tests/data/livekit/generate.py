#!/usr/bin/python3
"""Writes noise_gate.json: the LiveKit agent-audio noise gate's decision and its two values for each
frame below, computed with NumPy the way the gate is defined: samples int16 -> float32 / 32768.0,
rms = sqrt(mean(x ** 2)) in float32, spike ratio = mean(|x| > 0.9); noise when the frame is empty,
its duration is not positive, rms < 0.001 or spike ratio > 0.01, tested in that order.

Run by hand with Debian's /usr/bin/python3 and python3-numpy 1:1.24.2-1+deb12u1
(scripts/install-deps.sh installs it) from this folder, and commit the result; the tests read it
and need no Python.
"""
import json
import math
from pathlib import Path

import numpy as np

PCM16_MAX_ABS_VALUE = 32768.0
RMS = 0.001
SPIKE = 0.9
SPIKE_RATIO = 0.01


def gate(samples, duration):
    data = np.array(samples, dtype=np.int16).tobytes()
    if not data:
        return {"noise": True, "reason": "empty"}
    if duration <= 0:
        return {"noise": True, "reason": "duration"}
    audio = np.frombuffer(data, dtype=np.int16).astype(np.float32) / PCM16_MAX_ABS_VALUE
    rms = np.sqrt(np.mean(audio ** 2))
    spike_ratio = np.mean(np.abs(audio) > SPIKE)
    assert rms.dtype == np.float32 and spike_ratio.dtype == np.float64
    return {
        "noise": bool(rms < RMS or spike_ratio > SPIKE_RATIO),
        "reason": "rms" if rms < RMS else ("spikes" if spike_ratio > SPIKE_RATIO else "passes"),
        "rms_bits": int(np.float32(rms).view(np.uint32)),
        "rms": float(rms),
        "spike_ratio": float(spike_ratio),
    }


def loud_with_spikes(n, spikes, level=20000):
    samples = [level if i % 2 else -level for i in range(n)]
    for k in range(spikes):
        samples[k * (n // max(spikes, 1))] = 32767 if k % 2 else -32768
    return samples


def quiet_with_spikes(n, spikes):
    # Full-scale spikes among small samples: rms from the spikes alone is far above the floor.
    samples = [3 if i % 3 else -2 for i in range(n)]
    for k in range(spikes):
        samples[(k * 97) % n] = 32767 if k % 2 else -32768
    return samples


rng = np.random.default_rng(20261217)


def near_floor(n, top):
    # Random samples whose rms lies near 0.001: the float32 sum order decides the last bits.
    return [int(v) for v in rng.integers(-top, top + 1, size=n)]


CASES = [
    ("all zeros", [0] * 480, 0.01),
    ("empty frame", [], 0.01),
    ("duration zero", [20000, -20000] * 240, 0.0),
    ("480 samples, 5 at full scale, the rest loud", loud_with_spikes(480, 5), 0.01),
    ("480 samples, 4 at full scale, the rest loud", loud_with_spikes(480, 4), 0.01),
    ("480 samples, 4 at full scale, the rest quiet", quiet_with_spikes(480, 4), 0.01),
    ("constant 32", [32] * 480, 0.01),
    ("constant 33", [33] * 480, 0.01),
    ("constant -33", [-33] * 480, 0.01),
    ("1000 samples, 10 spikes (exactly 1 %)", quiet_with_spikes(1000, 10), 1000 / 48000),
    ("1000 samples, 11 spikes", quiet_with_spikes(1000, 11), 1000 / 48000),
    ("just above the spike level", [29492] * 5 + [29491] * 5 + [100] * 470, 0.01),
    ("near the floor, 480", near_floor(480, 57), 0.01),
    ("near the floor, 7", near_floor(7, 57), 0.01),
    ("near the floor, 130", near_floor(130, 57), 0.01),
    ("near the floor, 960", near_floor(960, 57), 0.02),
    ("near the floor, 1001", near_floor(1001, 56), 0.02),
    ("near the floor, 4099", near_floor(4099, 57), 0.1),
    ("loud random, 2048", near_floor(2048, 29000), 0.05),
]


def main():
    out = []
    naive_differs = 0
    for name, samples, duration in CASES:
        result = gate(samples, duration)
        if "rms_bits" in result:
            # The same mean summed left to right in float32 (not how NumPy sums).
            acc = np.float32(0)
            for s in samples:
                x = np.float32(s) / np.float32(PCM16_MAX_ABS_VALUE)
                acc = np.float32(acc + x * x)
            naive = np.sqrt(np.float32(acc / np.float32(len(samples))))
            naive_differs += int(np.float32(naive).view(np.uint32)) != result["rms_bits"]
        out.append({"name": name, "samples": samples, "duration": duration, **result})
    Path(__file__).with_name("noise_gate.json").write_text(json.dumps(out, indent=1) + "\n")
    print(f"{len(out)} cases; a left-to-right float32 sum differs in {naive_differs}")


if __name__ == "__main__":
    main()
