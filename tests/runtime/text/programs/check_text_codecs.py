#!/usr/bin/env python3
"""Checks decodeTextToUtf8 and encodeBase64 against Python's own codecs.

Python's Windows-1252 and Latin-1 tables, its strict UTF-8 and UTF-16 decoders and its Base64
encoder are the references. Where the text decoder deliberately differs from a standard codec
(the five bytes Windows-1252 leaves unassigned read as U+0007), the expectation says so.
Usage: check_text_codecs.py <path of text_probe>
"""
import base64
import os
import random
import sys

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "programs"))
from record_stream import run_probe  # noqa: E402

UNASSIGNED_1252 = {0x81, 0x8D, 0x8F, 0x90, 0x9D}


def windows_1252(data):
    """Each byte as one Windows-1252 character, BEL for the unassigned ones."""
    chars = []
    for b in data:
        if b in UNASSIGNED_1252:
            chars.append("\x07")
        elif 0x80 <= b <= 0x9F:
            chars.append(bytes([b]).decode("cp1252"))
        else:
            # Where the two tables agree, they must: Latin-1 is the reference for the rest.
            assert bytes([b]).decode("cp1252", errors="strict") == bytes([b]).decode("latin-1")
            chars.append(bytes([b]).decode("latin-1"))
    return "".join(chars).encode("utf-8")


def expected_decode(data):
    if len(data) == 0:
        return b""
    if len(data) == 1:
        return b"" if data == b"\0" else data.decode("latin-1").encode("utf-8")
    if data[:2] in (b"\xff\xfe", b"\xfe\xff"):
        raise ValueError("UTF-16 cases carry their own expectation")
    if data.startswith(b"\xef\xbb\xbf"):
        data = data[3:]
    data = data.split(b"\0", 1)[0]
    try:
        data.decode("utf-8", errors="strict")
        return data
    except UnicodeDecodeError:
        return windows_1252(data)


def random_utf8ish(rng):
    """Byte strings that mix valid characters with the boundary bytes of UTF-8's rules."""
    leads = [0x7F, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xF7, 0xF8, 0xFF]
    conts = [0x00, 0x41, 0x7F, 0x80, 0x81, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0]
    out = bytearray()
    for _ in range(rng.randint(1, 12)):
        pick = rng.random()
        if pick < 0.4:
            cp = rng.choice([rng.randint(1, 0x7F), rng.randint(0x80, 0x7FF), rng.randint(0x800, 0xD7FF),
                             rng.randint(0xE000, 0xFFFF), rng.randint(0x10000, 0x10FFFF)])
            out += chr(cp).encode("utf-8")
        elif pick < 0.8:
            out.append(rng.choice(leads))
            for _ in range(rng.randint(0, 3)):
                out.append(rng.choice(conts))
        else:
            out.append(rng.randint(1, 255))
    return bytes(out)


def main():
    probe = sys.argv[1]
    rng = random.Random(4648)
    cases = []  # (input bytes, expected bytes, description)

    for b in range(256):
        single = bytes([b])
        cases.append((single, expected_decode(single), f"the single byte {b:#04x}"))
        # After ASCII the byte makes the text invalid UTF-8 (it cannot complete a sequence),
        # so the whole text is read as Windows-1252.
        text = b"caf" + single
        if b >= 0x80:
            cases.append((text, b"caf" + windows_1252(single), f"Windows-1252 byte {b:#04x}"))
    cases.append((bytes(range(0x80, 0x100)), windows_1252(bytes(range(0x80, 0x100))), "the whole upper half"))

    for i in range(3000):
        data = random_utf8ish(rng)
        if data[:2] in (b"\xff\xfe", b"\xfe\xff"):
            continue
        if i % 7 == 0:
            data = b"\xef\xbb\xbf" + data
        if i % 11 == 0:
            data = data + b"\0" + random_utf8ish(rng)
        cases.append((data, expected_decode(data), "random text"))

    for i in range(500):
        text = "".join(chr(rng.choice([rng.randint(1, 0x7F), rng.randint(0x80, 0xD7FF), rng.randint(0xE000, 0xFFFF),
                                       rng.randint(0x10000, 0x10FFFF)])) for _ in range(rng.randint(0, 20)))
        for codec, mark in (("utf-16-le", b"\xff\xfe"), ("utf-16-be", b"\xfe\xff")):
            data = mark + text.encode(codec)
            if i % 5 == 0:
                data += b"\0\0" + "tail".encode(codec)  # a zero unit ends the text
            if i % 3 == 0:
                data += b"\x41"  # a trailing odd byte is ignored
            cases.append((data, text.encode("utf-8"), f"{codec} text"))

    failures = 0
    results = run_probe([probe, "decode"], [c[0] for c in cases])
    for (data, expected, what), got in zip(cases, results):
        if got != expected:
            failures += 1
            if failures <= 20:
                print(f"decode mismatch ({what}): input {data.hex(' ')}\n  expected {expected.hex(' ')}\n  got      {got.hex(' ')}")

    b64_inputs = [bytes(rng.randint(0, 255) for _ in range(n)) for n in list(range(0, 70)) + [rng.randint(70, 5000) for _ in range(100)]]
    b64_inputs.append(bytes(range(256)) * 3)
    for data, got in zip(b64_inputs, run_probe([probe, "base64"], b64_inputs)):
        if got != base64.b64encode(data):
            failures += 1
            if failures <= 20:
                print(f"base64 mismatch for {len(data)} bytes: {data[:16].hex(' ')}...")

    print(f"{len(cases)} decode cases and {len(b64_inputs)} Base64 cases checked, {failures} mismatches")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
