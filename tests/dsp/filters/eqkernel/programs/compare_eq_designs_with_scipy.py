#!/usr/bin/env python3
"""Compares the double-precision EQ section designer with scipy.signal.

The probe (first argument) prints the analog sections of each requested design; this script
evaluates their cascade on the j omega axis and compares it with scipy's analog prototypes
(buttap, besselap, cheb1ap, cheb2ap), moved to the designer's normalisation (-3 dB at the
cutoff for Bessel and Chebyshev II, the ripple band ending at the cutoff for Chebyshev I) and
to the response type with lp2lp_zpk, lp2hp_zpk, lp2bp_zpk and lp2bs_zpk, and normalised like
the designer (unity at DC, towards infinity for highpasses, at the centre for band-passes).
Fails with a clear message when scipy is missing (Debian: python3-numpy, python3-scipy).
"""

import math
import subprocess
import sys

try:
    import numpy as np
    import scipy.optimize as so
    import scipy.signal as ss
except ImportError as error:  # the test must not pass silently without its references
    print(f"FAILED: {error}. Install python3-numpy and python3-scipy (scripts/install-deps).")
    sys.exit(1)

FS = 48000.0


def probe(path, requests):
    result = subprocess.run([path], input="\n".join(requests) + "\n", capture_output=True, text=True, check=True)
    lines = result.stdout.splitlines()
    if len(lines) != len(requests):
        sys.exit(f"FAILED: the probe answered {len(lines)} lines for {len(requests)} requests")
    designs = []
    for request, line in zip(requests, lines):
        if line.startswith("error"):
            sys.exit(f"FAILED: the probe rejected '{request}': {line}")
        values = [float(x) for x in line.split()]
        count = int(values[0])
        designs.append([values[1 + 7 * i: 8 + 7 * i] for i in range(count)])
    return designs


def cascade(sections, w):
    s = 1j * w
    h = np.ones_like(s)
    for order, b2, b1, b0, a2, a1, a0 in sections:
        if int(order) == 1:
            h = h * (b2 * s + b1) / (a2 * s + a1)
        else:
            h = h * (b2 * s * s + b1 * s + b0) / (a2 * s * s + a1 * s + a0)
    return h


def zpk_response(z, p, k, w):
    s = 1j * w
    h = k * np.ones_like(s)
    for zero in z:
        h = h * (s - zero)
    for pole in p:
        h = h / (s - pole)
    return h


def prototype(family, order, ripple, attenuation, delay_normalised):
    if family == 1:
        return ss.buttap(order)
    if family == 2:
        return ss.besselap(order, norm="delay" if delay_normalised else "mag")
    if family == 3:
        return ss.cheb1ap(order, ripple)
    z, p, k = ss.cheb2ap(order, attenuation)
    # To -3 dB at 1 rad/s.
    def excess(w):
        return abs(zpk_response(z, p, k, np.array([w]))[0] / zpk_response(z, p, k, np.array([0.0]))[0]) - 1 / math.sqrt(2)
    w3 = so.brentq(excess, 1e-3, 1.0, xtol=1e-15)
    return z / w3, p / w3, k * w3 ** (len(z) - len(p))


def reference(family, kind, order, f, q, ripple, attenuation, delay_normalised, w):
    omega = 2 * math.pi * f / FS
    proto_order = (order + 1) // 2 if kind in (2, 3) else order
    z, p, k = prototype(family, proto_order, ripple, attenuation, delay_normalised)
    if kind == 1:
        z, p, k = ss.lp2hp_zpk(z, p, k, omega)
        norm = abs(zpk_response(z, p, k, np.array([1e9]))[0])
    elif kind == 2:
        z, p, k = ss.lp2bp_zpk(z, p, k, omega, omega / q)
        norm = abs(zpk_response(z, p, k, np.array([omega]))[0])
    elif kind == 3:
        z, p, k = ss.lp2bs_zpk(z, p, k, omega, omega / q)
        norm = abs(zpk_response(z, p, k, np.array([0.0]))[0])
    else:
        z, p, k = ss.lp2lp_zpk(z, p, k, omega)
        norm = abs(zpk_response(z, p, k, np.array([0.0]))[0])
    return np.abs(zpk_response(z, p, k, w)) / norm


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: compare_eq_designs_with_scipy.py PROBE")
    cases = []
    for family in (1, 2, 3, 4):
        for kind in (0, 1, 2, 3):
            for order in range(1, 9):
                if kind in (2, 3) and order % 2 == 1:
                    continue  # band designs come from half the order
                for f in (300.0, 2500.0, 11000.0):
                    cases.append((family, kind, order, f, 1.3, 0.5, 45.0, 0))
    for order in (3, 6):
        cases.append((2, 0, order, 2000.0, 0.7, 0.5, 45.0, 1))
    requests = [f"{fa} {ty} {o} {f} {q} {r} {a} {d} {FS}" for fa, ty, o, f, q, r, a, d in cases]
    designs = probe(sys.argv[1], requests)

    w = np.geomspace(1e-3, math.pi * 0.98, 400)
    failures = []
    worst = 0.0
    for case, sections in zip(cases, designs):
        if not sections:
            failures.append(f"{case}: no sections")
            continue
        ours = np.abs(cascade(sections, w))
        ref = reference(*case, w)
        # Relative where the response is above -60 dB, absolute below (next to the stop-band
        # zeros of the Chebyshev II band designs the two agree to about 1e-9 absolute).
        error = np.max(np.abs(ours - ref) / np.maximum(ref, 1e-3))
        worst = max(worst, error)
        if error > 1e-5:  # 1e-4 dB
            failures.append(f"family {case[0]} type {case[1]} order {case[2]} at {case[3]} Hz: relative error {error:.3g}")
    for failure in failures:
        print("FAILED:", failure)
    print(f"{len(cases)} designs compared, worst relative error {worst:.3g}")
    sys.exit(1 if failures else 0)


main()
