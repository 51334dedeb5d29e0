#!/usr/bin/env python3
"""Compares the Glow and Smooth stages with numpy transcriptions of their laws.

The probe (first argument) runs the stages on signals this script makes and sends; the script
writes each law out again from its definition and compares:

- Glow's wet gain: g = percent x 0.01, (exp(3 min(g, 1)) - 1) / 19.085537 x 100 x 0.035 x 0.0336
  in single precision, in that order (0 below g = 0), against the stated figures and the stage;
  1e-6 and less counts as off.
- Glow's gate, per sample, in single precision like the stage's state: the mean absolute dry
  level x over the channels, the envelope x + c (envelope - x) with c the 3 ms attack or the 60 ms
  release coefficient exp(-1 / max(fs T, 1)), the hysteresis (closes below -30 dB, opens above
  -22 dB) and the gate gain ramped towards 0 or 1 by 1 / max(0.2 fs, 1) or 1 / max(0.02 fs, 1) per
  sample. The stage is run without a reverb engine in one-sample blocks (its state after every
  sample) and with its engine in 64-sample blocks (after every block). The envelope must agree
  within 2e-4 relative (single-precision drift), the gate's state and gain with the law whose
  thresholds are moved by that much either way.
- Smooth's gain law, per channel and sample: level 20 log10(max(|x|, 1e-6)), o = level + 5 dB, the
  ratio-4 gain computer with the 18 dB quadratic knee in double precision, attack 25 ms / release
  350 ms smoothing of a state stored in single precision, the gain clamped to
  [-smooth_amount, 0] dB, 10^(gain / 20), then the make-up 10^(min(2 a, 1) x 0.1 / 20). The gains
  must agree within 1e-6.

Fails with a clear message when numpy is missing (Debian: python3-numpy).
"""

import subprocess
import sys

try:
    import numpy as np
except ImportError as error:  # the test must not pass silently without its reference
    print(f"FAILED: {error}. Install python3-numpy (scripts/install-deps).")
    sys.exit(1)

f32 = np.float32


def run_probe(path, request):
    result = subprocess.run([path], input=request, capture_output=True, text=True, check=True)
    lines = result.stdout.splitlines()
    for line in lines:
        if line.startswith("error"):
            sys.exit(f"FAILED: the probe answered '{line}'")
    return lines


def samples_text(signal):
    """Rows of a (n, channels) float32 array, nine significant digits (float round-trips)."""
    return "\n".join(" ".join(f"{v:.9g}" for v in row) for row in signal) + "\n"


# Glow's wet law -------------------------------------------------------------------------------


def exp32(x):
    """exp of a float32 argument rounded to float32 (as the C library's expf gives it)."""
    return f32(np.exp(np.float64(x)))


def wet_gain(percent):
    g = f32(percent) * f32(0.01)
    if not g >= f32(0):
        return f32(0)
    e = exp32(f32(3) * min(g, f32(1))) - f32(1)
    return e / f32(19.085537) * f32(100) * f32(0.035) * f32(0.0336)


def check_wet_law(probe, failures):
    percents = [0.0, 0.001, 0.01, 0.5, 7.5, 25.0, 33.3, 50.0, 66.6, 75.0, 99.0, 100.0, 120.0, 150.0, -10.0]
    line = run_probe(probe, f"wet {len(percents)} " + " ".join(f"{p:.9g}" for p in percents) + "\n")
    ours = [float(v) for v in line[0].split()]
    reference = {p: float(wet_gain(p)) for p in percents}
    worst = 0.0
    for p, value in zip(percents, ours):
        ref = reference[p]
        error = abs(value - ref)
        worst = max(worst, error / max(ref, 1e-12))
        # A couple of float steps: the two exponentials may round their last bit apart.
        if error > 4e-7 * ref + 1e-12:
            failures.append(f"wet gain at {p} %: stage {value:.9g}, numpy {ref:.9g}")
    # The figures the law is known by, to the digits they are given with.
    for p, figure, digits in ((50.0, 0.021453, 1e-6), (25.0, 0.0068827, 1e-7), (100.0, 0.1176, 1e-4), (150.0, 0.1176, 1e-4)):
        if abs(reference[p] - figure) > 0.5 * digits:
            failures.append(f"numpy wet gain at {p} % is {reference[p]:.9g}, not {figure}")
    if reference[100.0] != reference[150.0]:
        failures.append("numpy wet gain differs between 100 % and 150 %")
    if not (reference[0.001] <= 1e-6 < reference[0.01]):
        failures.append("numpy wet gain: 0.001 % should count as off and 0.01 % as on")
    if reference[-10.0] != 0.0 or reference[0.0] != 0.0:
        failures.append("numpy wet gain of 0 % or less is not 0")
    print(f"wet law: {len(percents)} percentages, worst relative difference {worst:.3g}")


# Glow's gate --------------------------------------------------------------------------------


def gate_reference(signal, fs, nudge=0.0):
    """Per-sample envelope, gate gain and gate state of the gate law for a (n, channels) signal;
    `nudge` moves both thresholds by that relative amount."""
    fs = f32(fs)
    attack = exp32(f32(-1) / max(f32(0.003) * fs, f32(1)))
    release = exp32(f32(-1) / max(f32(0.06) * fs, f32(1)))
    up = f32(1) / max(f32(0.02) * fs, f32(1))
    down = f32(1) / max(f32(0.2) * fs, f32(1))
    close_level = f32(f32(0.031622775) * (1.0 + nudge))
    open_level = f32(f32(0.07943282) * (1.0 + nudge))
    channels = f32(signal.shape[1])
    level = (np.abs(signal).sum(axis=1, dtype=f32) / channels).astype(f32)
    envelope, gain, is_open = f32(0), f32(1), True
    out = np.empty((len(level), 3))
    for i, x in enumerate(level):
        c = attack if x > envelope else release
        envelope = f32(x + c * (envelope - x))
        if is_open and envelope < close_level:
            is_open = False
        elif not is_open and envelope > open_level:
            is_open = True
        target = f32(1) if is_open else f32(0)
        gain = min(target, f32(gain + up)) if target > gain else max(target, f32(gain - down))
        out[i] = (envelope, gain, 1.0 if is_open else 0.0)
    return out


def gate_signal(fs, channels, rng):
    """Loud noise, a steady -25 dB stretch, silence, -25 dB again (a closed gate stays closed),
    a loud burst that reopens it, and a slow fade through both thresholds."""
    def seconds(t):
        return int(t * fs)
    parts = [
        rng.uniform(-0.6, 0.6, (seconds(0.1), channels)),
        np.full((seconds(0.15), channels), 10 ** (-25 / 20)) * np.where(np.arange(channels) % 2 == 0, 1.0, -1.0),
        np.zeros((seconds(0.35), channels)),
        np.full((seconds(0.15), channels), 10 ** (-25 / 20)),
        rng.uniform(-0.9, 0.9, (seconds(0.05), channels)),
    ]
    fade = np.geomspace(0.3, 0.005, seconds(0.4))[:, None] * np.sin(np.arange(seconds(0.4)) * 0.05)[:, None]
    parts.append(np.repeat(fade, channels, axis=1) * np.linspace(1.0, 0.8, channels))
    return np.concatenate(parts).astype(f32)


def check_gate(probe, failures):
    rng = np.random.default_rng(5)
    for fs, channels, block, engine in ((48000.0, 2, 1, 0), (48000.0, 1, 1, 0), (44100.0, 2, 64, 1)):
        signal = gate_signal(fs, channels, rng)
        n = len(signal)
        lines = run_probe(probe, f"gate {fs:.9g} {channels} {block} {engine} {n}\n" + samples_text(signal))
        ours = np.array([[float(v) for v in line.split()] for line in lines])
        ends = np.minimum(np.arange(block, n + block, block), n) - 1
        # The stage keeps its envelope in single precision with a 60 ms memory, and the compiler
        # may fuse its multiply-add: the two drift apart by up to about 1e-4 relative. The gate's
        # edges may move with that drift, so its state and gain are bracketed by the law with
        # both thresholds moved by the same relative amount either way.
        tolerance = 2e-4
        reference, lower, upper = (gate_reference(signal, fs, nudge)[ends] for nudge in (0.0, -tolerance, tolerance))
        label = f"gate at {fs:.0f} Hz, {channels} channel(s), blocks of {block}"
        if ours.shape != reference.shape:
            failures.append(f"{label}: {ours.shape[0]} states for {reference.shape[0]} blocks")
            continue
        envelope_error = np.abs(ours[:, 0] - reference[:, 0]) / np.maximum(reference[:, 0], 1e-6)
        gain_low = np.minimum(np.minimum(reference[:, 1], lower[:, 1]), upper[:, 1]) - 1e-6
        gain_high = np.maximum(np.maximum(reference[:, 1], lower[:, 1]), upper[:, 1]) + 1e-6
        gain_outside = (ours[:, 1] < gain_low) | (ours[:, 1] > gain_high)
        state_differs = (ours[:, 2] != reference[:, 2]) & (ours[:, 2] != lower[:, 2]) & (ours[:, 2] != upper[:, 2])
        gain_error = np.abs(ours[:, 1] - reference[:, 1])
        if envelope_error.max() > tolerance:
            i = int(envelope_error.argmax())
            failures.append(f"{label}: envelope {ours[i, 0]:.9g} against {reference[i, 0]:.9g} at block {i}")
        if gain_outside.any():
            i = int(np.argmax(gain_outside))
            failures.append(f"{label}: gate gain {ours[i, 1]:.9g} outside [{gain_low[i]:.9g}, {gain_high[i]:.9g}] at block {i}")
        if state_differs.any():
            i = int(np.argmax(state_differs))
            failures.append(f"{label}: gate {'open' if ours[i, 2] else 'closed'} against numpy's at block {i}")
        # The signal takes the gate through both of its edges, and the ramps run to their ends.
        if not (reference[:, 2].min() == 0.0 and reference[:, 2].max() == 1.0 and reference[:, 1].min() == 0.0):
            failures.append(f"{label}: the signal does not exercise the gate")
        print(f"{label}: {len(ends)} states, worst envelope difference {envelope_error.max():.3g} (relative), "
              f"worst gain difference {gain_error.max():.3g}")


# Smooth's gain law ------------------------------------------------------------------------------


def smooth_reference(x, fs, amount):
    """Linear gains (before the make-up) of one channel, and the make-up."""
    spm = fs / 1000.0
    attack = np.exp(-1.0 / (spm * 25.0))
    release = np.exp(-1.0 / (spm * 350.0))
    threshold, half_knee, inverse_knee, slope = -5.0, 9.0, 1.0 / 18.0, 1.0 / 4.0 - 1.0
    a2 = 2.0 * min(max(float(amount), 0.0), 1.0)
    floor_db = -0.5 * a2
    level = 20.0 * np.log10(np.maximum(np.abs(x.astype(np.float64)), 1e-6))
    o = level - threshold
    computed = np.where(o <= -half_knee, 0.0,
                        np.where(o > half_knee, slope * o, slope * 0.5 * (o + half_knee) ** 2 * inverse_knee))
    state = f32(0)
    gains = np.empty(len(x))
    for i, g in enumerate(computed):
        s = float(state)
        if g > s:
            s = g * (1.0 - release) + s * release
        else:
            s = g * (1.0 - attack) + s * attack
        state = f32(s)
        gains[i] = 10.0 ** (min(max(float(state), floor_db), 0.0) * 0.05)
    makeup = 10.0 ** (min(a2, 1.0) * 0.1 / 20.0)
    return gains, makeup


def smooth_signal(fs, rng):
    """Bursts from -40 to +3 dBFS: a sine on the left, noise on the right (unlinked channels),
    so the knee, both slopes, attack and release and the floor are all crossed."""
    n = int(0.5 * fs)
    i = np.arange(n)
    envelope = 10.0 ** ((-40.0 + 43.0 * (0.5 + 0.5 * np.sin(i * 0.0009))) / 20.0)
    left = envelope * np.sin(i * 0.07)
    right = 0.5 * envelope * rng.standard_normal(n)
    return np.stack([left, right], axis=1).astype(f32)


def check_smooth(probe, failures):
    rng = np.random.default_rng(8)
    for fs, amount in ((48000.0, 0.2), (48000.0, 0.7), (44100.0, 1.0)):
        signal = smooth_signal(fs, rng)
        n = len(signal)
        lines = run_probe(probe, f"smooth {fs:.9g} {amount:.9g} {n}\n" + samples_text(signal))
        ours = np.array([[float(v) for v in line.split()] for line in lines])
        label = f"smooth at {fs:.0f} Hz, amount {amount}"
        if ours.shape != signal.shape:
            failures.append(f"{label}: {ours.shape[0]} samples back for {n}")
            continue
        worst = 0.0
        reduced = 0.0
        for c in range(2):
            x = signal[:, c].astype(np.float64)
            gains, makeup = smooth_reference(signal[:, c], fs, f32(amount))
            reduced = max(reduced, -20.0 * np.log10(gains.min()))
            # The stage's gain where the sample is large enough to show it, its output elsewhere.
            shown = np.abs(x) >= 1e-3
            gain_error = np.abs(ours[shown, c] / (x[shown] * makeup) - gains[shown])
            output_error = np.abs(ours[:, c] - x * gains * makeup)
            worst = max(worst, gain_error.max(), output_error.max())
            if gain_error.max() > 1e-6:
                i = int(np.flatnonzero(shown)[gain_error.argmax()])
                failures.append(f"{label}, channel {c}: gain {ours[i, c] / (x[i] * makeup):.9g} against {gains[i]:.9g} at {i}")
            if output_error.max() > 1e-6:
                i = int(output_error.argmax())
                failures.append(f"{label}, channel {c}: output {ours[i, c]:.9g} against {x[i] * gains[i] * makeup:.9g} at {i}")
        if abs(reduced - amount) > 1e-3:
            failures.append(f"{label}: the signal reduces by {reduced:.4g} dB at most, not down to the floor")
        print(f"{label}: {n} samples a channel, worst gain difference {worst:.3g}")


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: compare_dynamics_stages_with_numpy.py <dynamics_stage_probe>")
    failures = []
    check_wet_law(sys.argv[1], failures)
    check_gate(sys.argv[1], failures)
    check_smooth(sys.argv[1], failures)
    for failure in failures:
        print("FAILED:", failure)
    sys.exit(1 if failures else 0)


main()
