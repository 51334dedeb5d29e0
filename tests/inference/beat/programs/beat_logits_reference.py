#!/usr/bin/env python3
"""beat-logits against a reference of the beat network of our own, in double precision.

Draws features for one case, runs beat-logits on them with the generated weight file, and
compares every beat and downbeat logit with the network computed here from its equations in
float64: frozen batch normalisation, a strided convolution with GELU, three frontend blocks of
gated rotary attention and feed-forward layers along frequency and along time with a
convolution each, a flatten, a linear layer, six transformer layers, an RMS normalisation and a
linear head. Each logit must lie within 1e-4 * (1 + |reference|).

Exit status 77 (skipped) when NumPy is missing.
"""

import argparse
import math
import os
import subprocess
import sys

try:
    import numpy as np
except ImportError:
    print("NumPy is missing (Debian's python3-numpy): skipped")
    sys.exit(77)

try:
    from scipy.special import erf as _erf
except ImportError:  # slower, same values
    _erf = np.vectorize(math.erf, otypes=[np.float64])

FILE_SIZE = 81_006_464
TOLERANCE = 1e-4


def tensor_directory():
    """The 138 tensors of the weight file: name -> (offset, rows, cols), from the layer names and
    the placement rules (sorted by name in byte order, first at 128, each next at the first
    multiple of 64 at or after the end of the one before)."""
    shapes = {}
    for stat in ("weight", "bias", "running_mean", "running_var"):
        shapes[f"frontend.stem.bn1d.{stat}"] = (128, 1)
    shapes["frontend.stem.conv2d.weight"] = (12, 32)
    shapes["frontend.stem.conv2d.bias"] = (32, 1)
    shapes["frontend.blocks.0.partial.attnF.rotary_embed.freqs"] = (16, 1)
    for b in range(3):
        c = 32 << b
        h = c // 32
        p = f"frontend.blocks.{b}"
        for a in ("attnF", "attnT"):
            shapes[f"{p}.partial.{a}.norm.gamma"] = (c, 1)
            shapes[f"{p}.partial.{a}.to_qkv.weight"] = (c, 3 * c)
            shapes[f"{p}.partial.{a}.to_gates.weight"] = (c, h)
            shapes[f"{p}.partial.{a}.to_gates.bias"] = (h, 1)
            shapes[f"{p}.partial.{a}.to_out.0.weight"] = (c, c)
        for f in ("ffF", "ffT"):
            shapes[f"{p}.partial.{f}.net.0.gamma"] = (c, 1)
            shapes[f"{p}.partial.{f}.net.1.weight"] = (c, 4 * c)
            shapes[f"{p}.partial.{f}.net.1.bias"] = (4 * c, 1)
            shapes[f"{p}.partial.{f}.net.4.weight"] = (4 * c, c)
            shapes[f"{p}.partial.{f}.net.4.bias"] = (c, 1)
        shapes[f"{p}.conv2d.weight"] = (6 * c, 2 * c)
        shapes[f"{p}.conv2d.bias"] = (2 * c, 1)
    shapes["frontend.linear.weight"] = (1024, 512)
    shapes["frontend.linear.bias"] = (512, 1)
    for layer in range(6):
        p = f"transformer_blocks.layers.{layer}"
        shapes[f"{p}.0.norm.gamma"] = (512, 1)
        shapes[f"{p}.0.to_qkv.weight"] = (512, 1536)
        shapes[f"{p}.0.to_gates.weight"] = (512, 16)
        shapes[f"{p}.0.to_gates.bias"] = (16, 1)
        shapes[f"{p}.0.to_out.0.weight"] = (512, 512)
        shapes[f"{p}.1.net.0.gamma"] = (512, 1)
        shapes[f"{p}.1.net.1.weight"] = (512, 2048)
        shapes[f"{p}.1.net.1.bias"] = (2048, 1)
        shapes[f"{p}.1.net.4.weight"] = (2048, 512)
        shapes[f"{p}.1.net.4.bias"] = (512, 1)
    shapes["transformer_blocks.norm.gamma"] = (512, 1)
    shapes["task_heads.beat_downbeat_lin.weight"] = (512, 2)
    shapes["task_heads.beat_downbeat_lin.bias"] = (2, 1)

    directory = {}
    offset = 128
    for name in sorted(shapes, key=lambda n: n.encode()):
        rows, cols = shapes[name]
        directory[name] = (offset, rows, cols)
        end = offset + rows * cols * 4
        offset = (end + 63) // 64 * 64
    assert len(directory) == 138 and end == FILE_SIZE
    return directory


class Weights:
    """Tensors of the weight file, each converted to float64 as soon as it is read."""

    def __init__(self, path):
        self.raw = np.fromfile(path, dtype=np.uint8)
        if self.raw.size != FILE_SIZE:
            raise SystemExit(f"weight file {path} holds {self.raw.size} bytes, not {FILE_SIZE}")
        self.directory = tensor_directory()

    def __call__(self, name):
        offset, rows, cols = self.directory[name]
        values = self.raw[offset:offset + rows * cols * 4].view("<f4").astype(np.float64)
        return values.reshape(rows, cols) if cols > 1 else values.reshape(rows)


def gelu(v):
    return 0.5 * v * (1.0 + _erf(v / math.sqrt(2.0)))


def sigmoid(z):
    return 1.0 / (1.0 + np.exp(-z))


def rms_norm(x, gamma):
    norm = np.maximum(np.sqrt(np.sum(x * x, axis=-1, keepdims=True)), 1e-12)
    return x / norm * math.sqrt(x.shape[-1]) * gamma


def rotate(v, cos, sin):
    """Rotary embedding of (..., positions, 32) head vectors: interleaved pairs (2j, 2j + 1)."""
    x0 = v[..., 0::2]
    x1 = v[..., 1::2]
    out = np.empty_like(v)
    out[..., 0::2] = cos * x0 - sin * x1
    out[..., 1::2] = cos * x1 + sin * x0
    return out


def attention(w, x, groups, sequence, name, freqs):
    """Gated multi-head self-attention within each group of `sequence` rows of x, added to x."""
    width = x.shape[-1]
    heads = width // 32
    rows = x.reshape(groups, sequence, width)
    normed = rms_norm(rows, w(name + ".norm.gamma"))
    qkv = normed @ w(name + ".to_qkv.weight")
    gates = sigmoid(normed @ w(name + ".to_gates.weight").reshape(width, heads) + w(name + ".to_gates.bias"))

    # (groups, heads, sequence, 32)
    def split(part):
        return qkv[..., part * width:(part + 1) * width].reshape(groups, sequence, heads, 32).transpose(0, 2, 1, 3)

    angles = np.arange(sequence, dtype=np.float64)[:, None] * freqs[None, :]
    cos, sin = np.cos(angles), np.sin(angles)
    scale = 32.0 ** -0.25
    q = rotate(split(0), cos, sin) * scale
    k = rotate(split(1), cos, sin) * scale
    v = split(2)

    out = np.empty_like(q)
    # Batched over groups and heads, in slices that keep the score matrices to about 64 MB.
    per_group = heads * sequence * sequence * 8
    step = max(1, (1 << 26) // per_group)
    for g0 in range(0, groups, step):
        g1 = min(groups, g0 + step)
        if per_group <= (1 << 26):
            scores = q[g0:g1] @ k[g0:g1].transpose(0, 1, 3, 2)
            scores = np.exp(scores - scores.max(axis=-1, keepdims=True))
            scores /= scores.sum(axis=-1, keepdims=True)
            out[g0:g1] = scores @ v[g0:g1]
        else:
            for h in range(heads):
                scores = q[g0, h] @ k[g0, h].T
                scores = np.exp(scores - scores.max(axis=-1, keepdims=True))
                scores /= scores.sum(axis=-1, keepdims=True)
                out[g0, h] = scores @ v[g0, h]

    gated = out.transpose(0, 2, 1, 3) * gates[..., None]  # (groups, sequence, heads, 32)
    attended = gated.reshape(groups * sequence, width)
    return x + (attended @ w(name + ".to_out.0.weight")).reshape(x.shape)


def feed_forward(w, x, name):
    normed = rms_norm(x, w(name + ".net.0.gamma"))
    hidden = gelu(normed @ w(name + ".net.1.weight") + w(name + ".net.1.bias"))
    return x + hidden @ w(name + ".net.4.weight") + w(name + ".net.4.bias")


def convolve_gelu(w, x, stride, name):
    """x: (frames, F, Cin). A kernel of `stride` bins by 3 frames, stride `stride` along frequency
    and 1 along time, zeros outside the frames; weights (Cin * stride * 3, Cout) with the input
    channel outermost, then the bin offset, then the frame offset -1, 0, +1."""
    frames, bins, cin = x.shape
    fout = bins // stride
    padded = np.zeros((frames + 2, bins, cin))
    padded[1:-1] = x
    patches = np.empty((frames, fout, cin, stride, 3))
    for s in range(stride):
        for d in range(3):
            patches[:, :, :, s, d] = padded[d:d + frames, s::stride][:, :fout, :]
    weight = w(name + ".weight")
    out = patches.reshape(frames, fout, cin * stride * 3) @ weight + w(name + ".bias")
    return gelu(out)


def reference_logits(w, features):
    frames = features.shape[0]
    freqs = w("frontend.blocks.0.partial.attnF.rotary_embed.freqs")

    factor = w("frontend.stem.bn1d.weight") / np.sqrt(w("frontend.stem.bn1d.running_var") + 1e-5)
    offset = w("frontend.stem.bn1d.bias") - w("frontend.stem.bn1d.running_mean") * factor
    x = features * factor + offset

    x = convolve_gelu(w, x[:, :, None], 4, "frontend.stem.conv2d")  # (frames, 32, 32)
    for b in range(3):
        p = f"frontend.blocks.{b}.partial"
        bins, channels = x.shape[1], x.shape[2]
        x = attention(w, x, frames, bins, p + ".attnF", freqs)
        x = feed_forward(w, x, p + ".ffF")
        x = np.ascontiguousarray(x.transpose(1, 0, 2))  # (bins, frames, channels)
        x = attention(w, x, bins, frames, p + ".attnT", freqs)
        x = feed_forward(w, x, p + ".ffT")
        x = np.ascontiguousarray(x.transpose(1, 0, 2))
        x = convolve_gelu(w, x, 2, f"frontend.blocks.{b}.conv2d")
        assert x.shape == (frames, bins // 2, channels * 2)

    x = x.transpose(0, 2, 1).reshape(frames, 1024)  # column c * 4 + f
    x = x @ w("frontend.linear.weight") + w("frontend.linear.bias")
    for layer in range(6):
        p = f"transformer_blocks.layers.{layer}"
        x = attention(w, x, 1, frames, p + ".0", freqs)
        x = feed_forward(w, x, p + ".1")
    x = rms_norm(x, w("transformer_blocks.norm.gamma"))
    head = x @ w("task_heads.beat_downbeat_lin.weight") + w("task_heads.beat_downbeat_lin.bias")
    return head[:, 0] + head[:, 1], head[:, 1]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--beat-logits", required=True)
    parser.add_argument("--weights", required=True)
    parser.add_argument("--frames", type=int, required=True)
    parser.add_argument("--features", choices=("normal", "uniform"), required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()

    os.makedirs(args.work, exist_ok=True)
    frames = args.frames
    rng = np.random.default_rng(1000 * frames + (0 if args.features == "normal" else 1))
    if args.features == "normal":
        features = rng.standard_normal((frames, 128)).astype("<f4")
    else:
        features = rng.uniform(0.0, 8.0, (frames, 128)).astype("<f4")
    features_path = os.path.join(args.work, "features.f32")
    out_path = os.path.join(args.work, "logits.f32")
    features.tofile(features_path)
    if os.path.exists(out_path):
        os.remove(out_path)

    run = subprocess.run([args.beat_logits, args.weights, features_path, out_path],
                         capture_output=True, text=True)
    if run.returncode != 0:
        print(f"beat-logits exited with {run.returncode}: {run.stderr.strip()}")
        return 1
    if not os.path.exists(out_path) or os.path.getsize(out_path) != 8 * frames:
        size = os.path.getsize(out_path) if os.path.exists(out_path) else "no file"
        print(f"beat-logits wrote {size} bytes, not {8 * frames}")
        return 1
    ours = np.fromfile(out_path, dtype="<f4").astype(np.float64)
    if not np.all(np.isfinite(ours)):
        print("beat-logits wrote a value that is not finite")
        return 1

    beat, downbeat = reference_logits(Weights(args.weights), features.astype(np.float64))
    failed = False
    for label, mine, ref in (("beat", ours[:frames], beat), ("downbeat", ours[frames:], downbeat)):
        measure = np.abs(mine - ref) / (1.0 + np.abs(ref))
        worst = int(np.argmax(measure))
        print(f"{label}: {frames} frames, |logit| up to {np.max(np.abs(ref)):.3f}, "
              f"worst |ours - ref| / (1 + |ref|) = {measure[worst]:.3e} at frame {worst}")
        if measure[worst] > TOLERANCE:
            print(f"{label}: frame {worst}: ours {mine[worst]!r}, reference {ref[worst]!r}")
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
