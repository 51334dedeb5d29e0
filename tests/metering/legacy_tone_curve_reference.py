#!/usr/bin/env python3
"""The first edition's tone curve evaluated independently with scipy.signal.freqz.

Usage: legacy_tone_curve_reference.py FILE
FILE holds a list of cases {"sections": [[b0, b1, b2, a0, a1, a2, fs], ...], "crossover": null or
four such sections A, B, C, D, "gains": [six band gains]}. Prints one {"db": [512], "phaseY": [512]}
per case, as a list, at
f_i = exp(ln 5 + i / 511 ln 4000): the product of the sections' responses times, with a crossover,
X = sqrt((|S1|^2 + |S2|^2) / 2) e^(j arg(S1 + S2)), S1 = g0 low + g2 mid + g4 high and
S2 = g1 low + g3 mid + g5 high, low = A^2 C, mid = (B - A^2) D^2, high = (B - A^2)(C - D^2).
"""
import json
import sys

import numpy as np
from scipy import signal


def response(section, f):
    b0, b1, b2, a0, a1, a2, fs = section
    _, h = signal.freqz([b0, b1, b2], [a0, a1, a2], worN=2.0 * np.pi * f / fs)
    return h


def curve(spec):
    f = np.exp(np.log(5.0) + np.arange(512) / 511.0 * np.log(4000.0))
    h = np.ones(512, dtype=complex)
    for section in spec["sections"]:
        h = h * response(section, f)
    if spec.get("crossover"):
        a, b, c, d = (response(s, f) for s in spec["crossover"])
        g = spec["gains"]
        low, mid, high = a * a * c, (b - a * a) * d * d, (b - a * a) * (c - d * d)
        s1 = g[0] * low + g[2] * mid + g[4] * high
        s2 = g[1] * low + g[3] * mid + g[5] * high
        h = h * np.sqrt((np.abs(s1) ** 2 + np.abs(s2) ** 2) / 2.0) * np.exp(1j * np.angle(s1 + s2))
    db = np.clip(20.0 * np.log10(np.maximum(np.abs(h), 1e-12)), -48.0, 48.0)
    phase_y = (np.pi - np.angle(h)) / (2.0 * np.pi)
    return {"db": db.tolist(), "phaseY": phase_y.tolist()}


def main(path):
    with open(path, encoding="utf-8") as file:
        cases = json.load(file)
    print(json.dumps([curve(spec) for spec in cases]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
