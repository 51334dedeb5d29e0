#!/usr/bin/env python3
"""Compares the filter designers with independent references.

The probe program (first argument) answers one request a line; this script sends it a table of
cases and checks the answers against:
  - the RBJ audio-EQ cookbook biquads, evaluated with scipy.signal.freqz (plain bilinear designs);
  - scipy.signal's analog prototypes buttap, besselap, cheb1ap, cheb2ap and ellipap, moved to the
    designers' normalisation (-3 dB at 1 rad/s, and for the elliptic family the modulus whose
    smallest zero lies at the selectivity times the -3 dB frequency);
  - scipy.signal.cheby2's digital designs, placed at the designer's -3 dB point, for the
    Chebyshev II sections;
  - scipy.special.ellipk / ellipj and mpmath's Jacobi functions for the elliptic functions.
It fails with a clear message when scipy or mpmath is missing (Debian: python3-scipy, python3-mpmath).
"""

import cmath
import math
import subprocess
import sys

try:
    import numpy as np
    import scipy.optimize as so
    import scipy.signal as ss
    import scipy.special as sp
    import mpmath
except ImportError as error:  # the test must not pass silently without its references
    print(f"FAILED: {error}. Install python3-numpy, python3-scipy and python3-mpmath (scripts/install-deps).")
    sys.exit(1)

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def run_probe(probe, requests):
    result = subprocess.run([probe], input="\n".join(requests) + "\n", capture_output=True, text=True, check=True)
    lines = result.stdout.splitlines()
    if len(lines) != len(requests):
        sys.exit(f"FAILED: the probe answered {len(lines)} lines for {len(requests)} requests")
    for request, line in zip(requests, lines):
        if line.startswith("error"):
            sys.exit(f"FAILED: the probe rejected '{request}': {line}")
    return [[float(x) for x in line.split()] for line in lines]


# ---------------------------------------------------------------------------------------------
# The state-variable section as a transfer function: with S = (1/g)(1 - z^-1)/(1 + z^-1),
# H = (mixHigh S^2 + mixBand S + mixLow) / (S^2 + k S + 1).

def svf_to_biquad(record):
    _, g, k, _, _, mix_low, mix_band, mix_high = record
    minus2 = np.array([1.0, -2.0, 1.0])   # (1 - z^-1)^2
    cross = np.array([1.0, 0.0, -1.0])    # (1 - z^-1)(1 + z^-1)
    plus2 = np.array([1.0, 2.0, 1.0])     # (1 + z^-1)^2
    b = mix_high * minus2 + mix_band * g * cross + mix_low * g * g * plus2
    a = minus2 + k * g * cross + g * g * plus2
    return b, a


def rbj_cookbook(kind, fs, f0, q, gain_db):
    """R. Bristow-Johnson, "Cookbook formulae for audio EQ biquad filter coefficients"."""
    w0 = 2 * math.pi * f0 / fs
    cw, sw = math.cos(w0), math.sin(w0)
    alpha = sw / (2 * q)
    big_a = 10 ** (gain_db / 40)
    ra = math.sqrt(big_a)
    if kind == "lowpass":
        b, a = [(1 - cw) / 2, 1 - cw, (1 - cw) / 2], [1 + alpha, -2 * cw, 1 - alpha]
    elif kind == "highpass":
        b, a = [(1 + cw) / 2, -(1 + cw), (1 + cw) / 2], [1 + alpha, -2 * cw, 1 - alpha]
    elif kind == "bandpass":
        b, a = [alpha, 0, -alpha], [1 + alpha, -2 * cw, 1 - alpha]
    elif kind == "notch":
        b, a = [1, -2 * cw, 1], [1 + alpha, -2 * cw, 1 - alpha]
    elif kind == "allpass":
        b, a = [1 - alpha, -2 * cw, 1 + alpha], [1 + alpha, -2 * cw, 1 - alpha]
    elif kind == "bell":
        b, a = [1 + alpha * big_a, -2 * cw, 1 - alpha * big_a], [1 + alpha / big_a, -2 * cw, 1 - alpha / big_a]
    elif kind == "lowshelf":
        b = [big_a * ((big_a + 1) - (big_a - 1) * cw + 2 * ra * alpha),
             2 * big_a * ((big_a - 1) - (big_a + 1) * cw),
             big_a * ((big_a + 1) - (big_a - 1) * cw - 2 * ra * alpha)]
        a = [(big_a + 1) + (big_a - 1) * cw + 2 * ra * alpha,
             -2 * ((big_a - 1) + (big_a + 1) * cw),
             (big_a + 1) + (big_a - 1) * cw - 2 * ra * alpha]
    elif kind == "highshelf":
        b = [big_a * ((big_a + 1) + (big_a - 1) * cw + 2 * ra * alpha),
             -2 * big_a * ((big_a - 1) + (big_a + 1) * cw),
             big_a * ((big_a + 1) + (big_a - 1) * cw - 2 * ra * alpha)]
        a = [(big_a + 1) - (big_a - 1) * cw + 2 * ra * alpha,
             2 * ((big_a - 1) - (big_a + 1) * cw),
             (big_a + 1) - (big_a - 1) * cw - 2 * ra * alpha]
    else:
        raise ValueError(kind)
    return np.array(b) / a[0], np.array(a) / a[0]


RESPONSE_TYPES = {"lowpass": 0, "highpass": 1, "bandpass": 2, "notch": 3, "bell": 4,
                  "lowshelf": 6, "highshelf": 7, "allpass": 8}


def compare_responses(label, ours, reference, fs, reference_name="the cookbook"):
    """Within 0.01 dB wherever the reference is above -60 dB, and close in value elsewhere."""
    grid = np.geomspace(5.0, 0.4995 * fs, 400) * 2 * math.pi / fs
    _, h_ours = ss.freqz(*ours, worN=grid)
    _, h_ref = ss.freqz(*reference, worN=grid)
    loud = np.abs(h_ref) > 1e-3
    db_error = np.max(np.abs(20 * np.log10(np.abs(h_ours[loud]) / np.abs(h_ref[loud])))) if loud.any() else 0.0
    value_error = np.max(np.abs(h_ours - h_ref) / np.maximum(1.0, np.abs(h_ref)))
    check(db_error <= 0.01 and value_error <= 1e-3,
          f"{label}: differs from {reference_name} by {db_error:.4g} dB (complex {value_error:.3g})")


def bilinear_cases():
    cases = []
    for fs in (44100.0, 48000.0, 96000.0):
        for f0 in (30.0, 1000.0, 8000.0, 18000.0):
            for q in (0.3, 0.70710677, 2.5, 10.0):
                for kind in RESPONSE_TYPES:
                    gains = (-12.0, 6.0) if kind in ("bell", "lowshelf", "highshelf") else (0.0,)
                    for gain in gains:
                        cases.append((kind, fs, f0, q, gain))
    return cases


def check_bilinear_designs(probe):
    cases = bilinear_cases()
    requests = []
    for kind, fs, f0, q, gain in cases:
        t = RESPONSE_TYPES[kind]
        requests.append(f"second {t} 2 0 {f0} {q} {gain} {fs} 0.15")
        requests.append(f"sections type={t} family=0 method=2 hz={f0} q={q} gain={gain} fs={fs}")
    answers = run_probe(probe, requests)
    for i, (kind, fs, f0, q, gain) in enumerate(cases):
        reference = rbj_cookbook(kind, fs, f0, q, gain)
        label = f"{kind} {f0} Hz q {q} {gain} dB at {fs}"
        compare_responses("designSecondOrder " + label, svf_to_biquad(answers[2 * i]), reference, fs)
        compare_responses("designSections family 0 " + label, svf_to_biquad(answers[2 * i + 1]), reference, fs)

    # The Butterworth families at order 2 are the cookbook sections with Q = 1/sqrt 2; a first-order
    # prototype mapped to band-pass is the constant-peak band-pass of Q = q.
    family_cases = []
    for fs in (44100.0, 96000.0):
        for f0 in (100.0, 5000.0, 15000.0):
            for family in (1, 6):
                for kind in ("lowpass", "highpass"):
                    family_cases.append((f"family {family} {kind}", f"type={RESPONSE_TYPES[kind]} family={family}",
                                         kind, fs, f0, 0.70710677, 0.70710677))
            for q in (0.7, 3.0):
                family_cases.append(("butterworth bandpass", "type=2 family=1", "bandpass", fs, f0, q, q))
    requests = [f"sections {keys} method=2 order=2 hz={f0} q={q} fs={fs}" for _, keys, _, fs, f0, q, _ in family_cases]
    for (label, _, kind, fs, f0, _, rbj_q), answer in zip(family_cases, run_probe(probe, requests)):
        compare_responses(f"{label} {f0} Hz at {fs}", svf_to_biquad(answer), rbj_cookbook(kind, fs, f0, rbj_q, 0.0), fs)


# ---------------------------------------------------------------------------------------------
# Analog prototypes.

def magnitude(zeros, poles, w):
    """|H(jw)| of a zero/pole set normalised to 1 at DC."""
    s = 1j * w
    h = 1.0 + 0j
    for z in zeros:
        h *= (s - z) / (-z)
    for p in poles:
        h *= (-p) / (s - p)
    return abs(h)


def half_power(zeros, poles, upper):
    return so.brentq(lambda w: magnitude(zeros, poles, w) - 1 / math.sqrt(2), 1e-6, upper, xtol=1e-14, rtol=1e-14)


def parse_roots(answer):
    nz, npoles = int(answer[0]), int(answer[1])
    values = answer[2:]
    roots = [complex(values[2 * i], values[2 * i + 1]) for i in range(nz + npoles)]
    return roots[:nz], roots[nz:]


def same_roots(ours, reference, tolerance):
    ours = sorted(ours, key=lambda z: (round(z.imag, 6), z.real))
    reference = sorted(reference, key=lambda z: (round(z.imag, 6), z.real))
    if len(ours) != len(reference):
        return False
    return all(abs(a - b) <= tolerance * max(1.0, abs(b)) for a, b in zip(ours, reference))


def elliptic_degree(k, order):
    """k1 of the degree equation K'(k1)/K(k1) = N K'(k)/K(k) (scipy's ellipk takes m = k^2)."""
    target = order * sp.ellipk(1 - k * k) / sp.ellipk(k * k)
    return so.brentq(lambda lk: sp.ellipk(1 - math.exp(2 * lk)) / sp.ellipk(math.exp(2 * lk)) - target,
                     math.log(1e-12), math.log(0.999999), xtol=1e-15)


def elliptic_reference(ripple_db, k):
    """scipy's second-order elliptic prototype for the modulus k, normalised to -3 dB at 1."""
    eps = math.sqrt(10 ** (ripple_db / 10) - 1)
    k1 = math.exp(elliptic_degree(k, 2))
    stopband_db = 10 * math.log10(1 + eps * eps / (k1 * k1))
    z, p, _ = ss.ellipap(2, ripple_db, stopband_db)
    f3 = half_power(z, p, min(abs(z)))
    return list(z / f3), list(p / f3)


def elliptic_modulus_reference(ripple_db, selectivity):
    """The modulus whose scipy design has its smallest zero at the selectivity times f3."""
    def ratio_error(k):
        z, _ = elliptic_reference(ripple_db, k)
        return min(abs(x) for x in z) - selectivity
    return so.brentq(ratio_error, 0.01, 0.99, xtol=1e-12)


def check_prototypes(probe):
    cases = []  # (label, request, reference zeros, reference poles, tolerance)
    for n in (1, 2):
        z, p, _ = ss.buttap(n)
        cases.append((f"butterworth n={n}", f"prototype family=1 n={n}", z, p, 1e-6))
        z, p, _ = ss.besselap(n, norm="mag")
        cases.append((f"bessel -3 dB n={n}", f"prototype family=2 n={n}", z, p, 2e-6))
        z, p, _ = ss.besselap(n, norm="delay")
        cases.append((f"bessel unit delay n={n}", f"prototype family=2 bessel=1 n={n}", z, p, 2e-6))
        for ripple in (0.01, 0.1, 1.0, 3.0):
            z, p, _ = ss.cheb1ap(n, ripple)
            cases.append((f"chebyshev I {ripple} dB n={n}", f"prototype family=3 ripple={ripple} n={n}", z, p, 2e-6))
        for attenuation in (20.0, 40.0, 80.0):
            z, p, _ = ss.cheb2ap(n, attenuation)
            f3 = half_power(z, p, 1.0)
            cases.append((f"chebyshev II {attenuation} dB n={n}", f"prototype family=4 atten={attenuation} n={n}",
                          z / f3, p / f3, 5e-6))
    # Below the 0.001 dB floor and below the 12 dB floor the designers clamp.
    z, p, _ = ss.cheb1ap(2, 0.001)
    cases.append(("chebyshev I floor", "prototype family=3 ripple=0.0001 n=2", z, p, 2e-6))
    z, p, _ = ss.cheb2ap(2, 12.0)
    f3 = half_power(z, p, 1.0)
    cases.append(("chebyshev II floor", "prototype family=4 atten=3 n=2", z / f3, p / f3, 5e-6))

    answers = run_probe(probe, [c[1] for c in cases])
    for (label, _, z_ref, p_ref, tolerance), answer in zip(cases, answers):
        zeros, poles = parse_roots(answer)
        check(same_roots(zeros, list(z_ref), tolerance), f"{label}: zeros {zeros} instead of {list(z_ref)}")
        check(same_roots(poles, list(p_ref), tolerance), f"{label}: poles {poles} instead of {list(p_ref)}")

    # Elliptic: the modulus search and the prototype against a modulus solved with scipy alone.
    elliptic_cases = [(1.0, 2.0), (0.1, 2.0), (1.0, 1.05), (0.5, 4.0), (3.0, 8.0), (0.01, 32.0), (1.0, 0.5)]
    requests = []
    for ripple, selectivity in elliptic_cases:
        requests.append(f"ellipmod 2 {ripple} {selectivity}")
        requests.append(f"prototype family=5 ripple={ripple} sel={selectivity} n=2")
    answers = run_probe(probe, requests)
    for i, (ripple, selectivity) in enumerate(elliptic_cases):
        effective = min(max(selectivity, 1.05), 32.0)
        k_ref = elliptic_modulus_reference(ripple, effective)
        k_ours = answers[2 * i][0]
        check(abs(k_ours - k_ref) <= 1e-5 * k_ref, f"elliptic {ripple} dB sel {selectivity}: modulus {k_ours} instead of {k_ref}")
        z_ref, p_ref = elliptic_reference(ripple, k_ref)
        zeros, poles = parse_roots(answers[2 * i + 1])
        check(same_roots(zeros, z_ref, 5e-6), f"elliptic {ripple} dB sel {selectivity}: zeros {zeros} instead of {z_ref}")
        check(same_roots(poles, p_ref, 5e-6), f"elliptic {ripple} dB sel {selectivity}: poles {poles} instead of {p_ref}")


# ---------------------------------------------------------------------------------------------
# Chebyshev II sections against scipy.signal.cheby2's digital designs.

def cheby2_at_half_power(order, attenuation, kind, f3, fs):
    """scipy's digital cheby2 placed so that its -3 dB point lies at f3, as the designer's.

    cheby2 takes the stop-band edge; both prewarp with 2 fs tan (pi f / fs), so the edge is where
    the analog prototype's edge lies relative to its half-power frequency w3 (below the edge)."""
    z, p, _ = ss.cheb2ap(order, attenuation)
    w3 = half_power(z, p, 1.0)
    analog_f3 = 2 * fs * math.tan(math.pi * f3 / fs)
    analog_edge = analog_f3 / w3 if kind == "lowpass" else analog_f3 * w3
    edge = fs / math.pi * math.atan(analog_edge / (2 * fs))
    if not 0.0 < edge < fs / 2:
        return None
    z, p, k = ss.cheby2(order, attenuation, edge, btype=kind, output="zpk", fs=fs)
    return ss.zpk2tf(z, p, k)


def check_chebyshev_ii_sections(probe):
    # The section designer builds one second-order section for every order from 2 on (the
    # cascade-capable double designer is compared separately); its response must be that of
    # scipy's second-order design whatever the order asked for.
    cases = []
    for fs in (44100.0, 48000.0, 96000.0):
        for f3 in (40.0, 300.0, 1000.0, 5000.0, 15000.0):
            for attenuation in (12.0, 20.0, 40.0, 60.0, 80.0, 100.0):
                for kind in ("lowpass", "highpass"):
                    for order in range(2, 9):
                        cases.append((kind, fs, f3, attenuation, order))
    references = [cheby2_at_half_power(2, attenuation, kind, f3, fs) for kind, fs, f3, attenuation, _ in cases]
    requests = [f"sections type={RESPONSE_TYPES[kind]} family=4 method=2 order={order} atten={attenuation} hz={f3} fs={fs}"
                for kind, fs, f3, attenuation, order in cases]
    answers = run_probe(probe, requests)
    compared = 0
    for (kind, fs, f3, attenuation, order), reference, answer in zip(cases, references, answers):
        if reference is None:
            continue
        compared += 1
        label = f"chebyshev II {kind} order {order} {attenuation} dB, -3 dB at {f3} Hz, {fs} Hz"
        ours = svf_to_biquad(answer)
        compare_responses(label, ours, reference, fs, "scipy's cheby2")
        # The normalisation itself: half power at f3.
        _, h = ss.freqz(*ours, worN=[2 * math.pi * f3 / fs])
        check(abs(20 * math.log10(abs(h[0])) + 10 * math.log10(2)) <= 0.01,
              f"{label}: {20 * math.log10(abs(h[0])):.4f} dB at the cutoff")
    check(compared > 0.9 * len(cases), f"chebyshev II: only {compared} of {len(cases)} cases compared")


# ---------------------------------------------------------------------------------------------
# Elliptic functions.

def check_elliptic_functions(probe):
    moduli = (0.0, 0.1, 0.5, 0.8, 0.95, 0.999)
    answers = run_probe(probe, [f"ellipk {k}" for k in moduli])
    for k, (big_k, big_k_prime) in zip(moduli, answers):
        check(math.isclose(big_k, sp.ellipk(k * k), rel_tol=2e-6), f"K({k}) = {big_k}, scipy {sp.ellipk(k * k)}")
        # K'(0) is infinite; four Landen steps give 8 pi there, so that value is not compared.
        if k > 0:
            check(math.isclose(big_k_prime, sp.ellipk(1 - k * k), rel_tol=2e-6),
                  f"K'({k}) = {big_k_prime}, scipy {sp.ellipk(1 - k * k)}")

    # cd (u K, k) on the real axis against scipy's ellipj (cd = cn / dn), elsewhere against mpmath.
    real_cases = [(u, k) for u in (0.0, 0.25, 0.5, 0.9, 1.5) for k in (0.1, 0.5, 0.9)]
    complex_cases = [(complex(u, v), k) for u, v in ((0.5, 0.3), (0.2, -1.1), (1.3, 0.05)) for k in (0.1, 0.5, 0.9)]
    answers = run_probe(probe, [f"cd {u.real if isinstance(u, complex) else u} {u.imag if isinstance(u, complex) else 0} {k}"
                                for u, k in real_cases + complex_cases])
    for (u, k), (re, im) in zip(real_cases, answers[:len(real_cases)]):
        sn, cn, dn, _ = sp.ellipj(u * sp.ellipk(k * k), k * k)
        check(abs(complex(re, im) - cn / dn) <= 3e-6, f"cd({u} K, {k}) = {re}+{im}j, scipy {cn / dn}")
    for (u, k), (re, im) in zip(complex_cases, answers[len(real_cases):]):
        reference = complex(mpmath.ellipfun("cd", u * mpmath.ellipk(k * k), m=k * k))
        check(abs(complex(re, im) - reference) <= 1e-5 * max(1.0, abs(reference)),
              f"cd({u} K, {k}) = {re}+{im}j, mpmath {reference}")

    # The inverses: cd (acd (w) K) = w and sn (asn (w) K) = w, evaluated by mpmath.
    inverse_cases = [(w, k) for w in (0.3 + 0j, 0.7 + 0.2j, 1j / 0.5088, 1j / 0.1526, -0.4 + 1.5j) for k in (0.01, 0.2, 0.6)]
    requests = [f"acd {w.real} {w.imag} {k}" for w, k in inverse_cases] + [f"asn {w.real} {w.imag} {k}" for w, k in inverse_cases]
    answers = run_probe(probe, requests)
    for index, (w, k) in enumerate(inverse_cases):
        big_k = mpmath.ellipk(k * k)
        u_cd = complex(*answers[index])
        u_sn = complex(*answers[len(inverse_cases) + index])
        back_cd = complex(mpmath.ellipfun("cd", u_cd * big_k, m=k * k))
        back_sn = complex(mpmath.ellipfun("sn", u_sn * big_k, m=k * k))
        check(abs(back_cd - w) <= 2e-5 * max(1.0, abs(w)), f"cd(acd({w}, {k})) = {back_cd}")
        check(abs(back_sn - w) <= 2e-5 * max(1.0, abs(w)), f"sn(asn({w}, {k})) = {back_sn}")


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: compare_with_scipy.py <filter_design_probe>")
    probe = sys.argv[1]
    check_bilinear_designs(probe)
    check_prototypes(probe)
    check_chebyshev_ii_sections(probe)
    check_elliptic_functions(probe)
    if failures:
        print(f"FAILED: {len(failures)} mismatches")
        for message in failures[:60]:
            print("  " + message)
        sys.exit(1)
    print("All designs match scipy.signal, scipy.special and mpmath.")


if __name__ == "__main__":
    main()
