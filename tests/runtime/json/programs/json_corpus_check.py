#!/usr/bin/env python3
"""Checks the JSON reader and writer against Python's json module.

Generates a corpus of JSON texts with a fixed seed, restricted to what both dialects agree on
(plain RFC 8259: no comments, no duplicate keys, no NaN or infinities, integers within 64 bits,
no number that overflows or underflows to zero, no lone surrogates), runs json_corpus_check over
it and compares:
  - the values our reader made (a typed dump, doubles bit for bit) with json.loads;
  - the text our writer made at indents 0, 2 and 4 with the text expected from Python's own
    json.dumps layout (sorted keys, its escaping) and the float rendering rule, byte for byte;
  - that json.loads reads our writer's text back to the same values (doubles bit for bit; an
    integral double written as an integer comes back as that integer), and that our reader does;
  - for every prefix of a sample of the corpus, that both readers accept or refuse it alike;
  - that damaged texts (bytes replaced, inserted, removed) each get an answer.

Usage: json_corpus_check.py <path to json_corpus_check>
"""

import decimal
import json
import math
import os
import random
import re
import struct
import subprocess
import sys
import tempfile

SEED = 20240611
MARK = "\ue000"  # never generated in strings; stands for a float while Python lays out the text
INT64_MIN, INT64_MAX = -(2**63), 2**63 - 1

rng = random.Random(SEED)
decimal.getcontext().prec = 2000


# ---------------------------------------------------------------- generation

def float_from_bits(bits):
    return struct.unpack("<d", struct.pack("<Q", bits))[0]


def float_bits(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def random_finite_double():
    while True:
        x = float_from_bits(rng.getrandbits(64))
        if math.isfinite(x):
            return x


def random_int():
    r = rng.random()
    if r < 0.3:
        return rng.randint(-10, 10)
    if r < 0.6:
        return rng.randint(-(2**31), 2**31)
    if r < 0.85:
        return rng.randint(INT64_MIN, INT64_MAX)
    return rng.choice([0, INT64_MIN, INT64_MAX, 2**31, -(2**31) - 1, 2**53 + 1, 10**18])


def random_double():
    r = rng.random()
    if r < 0.35:
        return random_finite_double()
    if r < 0.55:
        return rng.uniform(-1000.0, 1000.0)
    if r < 0.65:
        return rng.choice([0.0, -0.0, 0.1, 1.0 / 3.0, 0.1 + 0.2, 5e-324, 2.2250738585072014e-308,
                           1.7976931348623157e308, 2.0**63, -(2.0**63), 1e15, 1e16, 1e21, 0.5, 1.0])
    if r < 0.8:
        return float(rng.randint(-(2**62), 2**62))
    return rng.uniform(-1.0, 1.0) * 10.0 ** rng.randint(-320, 308)


def spell_double(x):
    """One of several spellings; Python's reading of the spelling is the reference."""
    r = rng.random()
    if r < 0.5:
        return repr(x)
    if r < 0.7:
        return "%.17g" % x
    if r < 0.85:
        return ("%." + str(rng.randint(0, 20)) + "e") % x
    return "%.17E" % x


def long_decimal():
    """A decimal with up to 41 significant digits, correctly rounded by both readers."""
    while True:
        mantissa = rng.choice("123456789") + "".join(rng.choice("0123456789") for _ in range(rng.randint(0, 40)))
        point = rng.randint(1, len(mantissa))
        text = mantissa[:point] + ("." + mantissa[point:] if point < len(mantissa) else "")
        text += rng.choice("eE") + rng.choice(["", "+", "-"]) + str(rng.randint(0, 330))
        if rng.random() < 0.5:
            text = "-" + text
        x = float(text)
        if math.isfinite(x) and x != 0.0:
            return text


def halfway_decimal():
    """The exact midpoint between two neighbouring doubles, or a hair above or below it."""
    while True:
        a = abs(random_finite_double())
        b = math.nextafter(a, math.inf)
        if not math.isfinite(b):
            continue
        mid = (decimal.Decimal(a) + decimal.Decimal(b)) / 2
        hair = (decimal.Decimal(b) - decimal.Decimal(a)) * decimal.Decimal("1e-25")
        value = rng.choice([mid, mid, mid + hair, mid - hair])
        text = format(value, "e")
        x = float(text)
        if math.isfinite(x) and x != 0.0:
            return ("-" if rng.random() < 0.3 else "") + text


def random_char():
    r = rng.random()
    if r < 0.5:
        return chr(rng.randint(0x20, 0x7E))
    if r < 0.6:
        return chr(rng.randint(0x00, 0x1F))
    if r < 0.65:
        return rng.choice('"\\/\x7f')
    if r < 0.8:
        return chr(rng.randint(0x80, 0x7FF))
    if r < 0.93:
        while True:
            cp = rng.randint(0x800, 0xFFFF)
            if not (0xD800 <= cp <= 0xDFFF) and cp != ord(MARK):
                return chr(cp)
    return chr(rng.randint(0x10000, 0x10FFFF))


SHORT_ESCAPES = {'"': '\\"', "\\": "\\\\", "\b": "\\b", "\f": "\\f", "\n": "\\n", "\r": "\\r", "\t": "\\t"}


def u_escape(cp):
    text = "\\u%04x" % cp
    return text.upper().replace("\\U", "\\u") if rng.random() < 0.3 else text


def spell_char(c):
    cp = ord(c)
    r = rng.random()
    if cp >= 0x10000:
        if r < 0.6:
            return c
        cp -= 0x10000
        return u_escape(0xD800 + (cp >> 10)) + u_escape(0xDC00 + (cp & 0x3FF))
    if c in SHORT_ESCAPES:
        return SHORT_ESCAPES[c] if r < 0.7 else u_escape(cp)
    if cp < 0x20:
        return u_escape(cp)
    if c == "/" and r < 0.5:
        return "\\/"
    return c if r < 0.75 else u_escape(cp)


def random_string(max_length=12):
    return "".join(random_char() for _ in range(rng.randint(0, max_length)))


def spell_string(s):
    return '"' + "".join(spell_char(c) for c in s) + '"'


def space():
    return rng.choice(["", "", "", " ", "\n", "\t", "\r", "\r\n", "  \n  "])


def random_document(depth, max_depth):
    """The JSON text of a random value."""
    r = rng.random()
    if depth >= max_depth or r < 0.45:
        r = rng.random()
        if r < 0.05:
            return "null"
        if r < 0.1:
            return rng.choice(["true", "false"])
        if r < 0.3:
            i = random_int()
            return "-0" if i == 0 and rng.random() < 0.3 else str(i)
        if r < 0.5:
            return spell_double(random_double())
        if r < 0.55:
            return long_decimal()
        if r < 0.6:
            return halfway_decimal()
        return spell_string(random_string())
    count = rng.randint(0, 6)
    if r < 0.7:
        items = [space() + random_document(depth + 1, max_depth) + space() for _ in range(count)]
        return "[" + (",".join(items) if items else space()) + "]"
    keys = set()
    while len(keys) < count:
        keys.add(random_string(6))
    members = [space() + spell_string(k) + space() + ":" + space() + random_document(depth + 1, max_depth) + space()
               for k in keys]
    return "{" + (",".join(members) if members else space()) + "}"


def build_corpus():
    texts = []
    for _ in range(3000):
        texts.append(space() + random_document(0, rng.randint(0, 6)) + space())
    # Arrays of doubles from random bits: the round trip must keep every bit.
    for _ in range(100):
        texts.append("[" + ",".join(repr(random_finite_double()) for _ in range(50)) + "]")
    for _ in range(50):
        texts.append("[" + ",".join(halfway_decimal() for _ in range(10)) + "]")
    # The deepest nesting both readers accept alike.
    texts.append("[" * 512 + "]" * 512)
    texts.append('{"a":' * 256 + "[" * 256 + "1" + "]" * 256 + "}" * 256)
    return [t.encode("utf-8") for t in texts]


def damaged(texts, count):
    out = []
    for _ in range(count):
        data = bytearray(rng.choice(texts))
        for _ in range(rng.randint(1, 3)):
            where = rng.randint(0, len(data))
            action = rng.random()
            byte = rng.choice([rng.randint(0, 255), ord(rng.choice('[]{}",:/*\\-.0eE'))])
            if action < 0.4 and where < len(data):
                data[where] = byte
            elif action < 0.7:
                data.insert(where, byte)
            elif where < len(data):
                del data[where]
        out.append(bytes(data))
    return out


# ---------------------------------------------------------------- expectations

def python_reads(data):
    try:
        return True, json.loads(data.decode("utf-8"))
    except (ValueError, RecursionError):
        return False, None


def agreeable(v):
    """No integer outside 64 bits (our reader makes those doubles) and no number that Python
    reads as infinity (our reader refuses those)."""
    if isinstance(v, float):
        return math.isfinite(v)
    if isinstance(v, bool) or v is None or isinstance(v, str):
        return True
    if isinstance(v, int):
        return INT64_MIN <= v <= INT64_MAX
    if isinstance(v, list):
        return all(agreeable(x) for x in v)
    return all(agreeable(x) for x in v.values())


def render_double(x):
    if x.is_integer() and -(2.0**63) <= x < 2.0**63:
        return str(int(x))
    for precision in (15, 16):
        text = "%.*g" % (precision, x)
        if float(text) == x:
            return text
    return "%.17g" % x


def expected_text(value, indent):
    floats = []

    def mark(v):
        if isinstance(v, float):
            floats.append(v)
            return MARK + str(len(floats) - 1) + MARK
        if isinstance(v, list):
            return [mark(x) for x in v]
        if isinstance(v, dict):
            return {k: mark(x) for k, x in v.items()}
        return v

    text = json.dumps(mark(value), ensure_ascii=False, sort_keys=True,
                      indent=indent if indent > 0 else None,
                      separators=(",", ": ") if indent > 0 else (",", ":"))
    return re.sub('"' + MARK + "([0-9]+)" + MARK + '"', lambda m: render_double(floats[int(m.group(1))]), text)


# ---------------------------------------------------------------- comparison

def parse_dump(tokens, at):
    token = tokens[at]
    tag, rest = token[0], token[1:]
    at += 1
    if tag == "n":
        return None, at
    if tag in "tf":
        return tag == "t", at
    if tag == "i":
        return ("i", int(rest)), at
    if tag == "d":
        return ("d", int(rest, 16)), at
    if tag == "s":
        return bytes.fromhex(rest), at
    if tag == "a":
        items = []
        for _ in range(int(rest)):
            item, at = parse_dump(tokens, at)
            items.append(item)
        return items, at
    if tag == "o":
        members = []
        for _ in range(int(rest)):
            key, at = parse_dump(tokens, at)
            member, at = parse_dump(tokens, at)
            members.append((key, member))
        return ("o", members), at
    raise ValueError("bad dump token " + token)


def compare_read(ours, ref, path="$"):
    """None when our dumped value is the reference value, else where they differ."""
    if ref is None:
        return None if ours is None else path + ": %r vs null" % (ours,)
    if isinstance(ref, bool):
        return None if type(ours) is bool and ours == ref else path + ": %r vs %r" % (ours, ref)
    if isinstance(ref, int):
        return None if ours == ("i", ref) else path + ": %r vs int %r" % (ours, ref)
    if isinstance(ref, float):
        return None if ours == ("d", float_bits(ref)) else path + ": %r vs float %r" % (ours, ref)
    if isinstance(ref, str):
        return None if ours == ref.encode("utf-8") else path + ": %r vs %r" % (ours, ref)
    if isinstance(ref, list):
        if not isinstance(ours, list) or len(ours) != len(ref):
            return path + ": array shape"
        for i, (a, b) in enumerate(zip(ours, ref)):
            problem = compare_read(a, b, "%s[%d]" % (path, i))
            if problem:
                return problem
        return None
    if not (isinstance(ours, tuple) and ours[0] == "o"):
        return path + ": not an object"
    keys = [k for k, _ in ours[1]]
    if keys != sorted(keys) or len(set(keys)) != len(keys):
        return path + ": members not in byte order of the keys"
    expected = {k.encode("utf-8"): v for k, v in ref.items()}
    if set(keys) != set(expected):
        return path + ": keys differ"
    for key, member in ours[1]:
        problem = compare_read(member, expected[key], path + "." + repr(key))
        if problem:
            return problem
    return None


def compare_after_text(back, ref, path="$"):
    """Python's reading of our text against the reference: doubles bit for bit, an integral
    double in the 64-bit range as the integer it equals."""
    if isinstance(ref, float):
        if ref.is_integer() and -(2.0**63) <= ref < 2.0**63:
            ok = type(back) is int and back == int(ref)
        else:
            ok = type(back) is float and float_bits(back) == float_bits(ref)
        return None if ok else path + ": %r vs %r" % (back, ref)
    if type(back) is not type(ref):
        return path + ": kind %s vs %s" % (type(back).__name__, type(ref).__name__)
    if isinstance(ref, list):
        if len(back) != len(ref):
            return path + ": length"
        for i, (a, b) in enumerate(zip(back, ref)):
            problem = compare_after_text(a, b, "%s[%d]" % (path, i))
            if problem:
                return problem
        return None
    if isinstance(ref, dict):
        if set(back) != set(ref):
            return path + ": keys"
        for k in ref:
            problem = compare_after_text(back[k], ref[k], path + "." + repr(k))
            if problem:
                return problem
        return None
    return None if back == ref else path + ": %r vs %r" % (back, ref)


def read_report(data):
    at = 0

    def line():
        nonlocal at
        end = data.index(b"\n", at)
        text = data[at:end]
        at = end + 1
        return text

    def part():
        nonlocal at
        length = int(line())
        chunk = data[at:at + length]
        at += length + 1
        return chunk

    records = []
    while at < len(data):
        status = line()
        if status == b"ok":
            records.append(("ok", part().decode("ascii"), [part(), part(), part()], part().decode("ascii")))
        elif status == b"error":
            records.append(("error", int(line()), part()))
        else:
            raise ValueError("bad report record %r" % status)
    return records


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    program = sys.argv[1]
    sys.setrecursionlimit(20000)  # the deepest documents are 512 levels

    # Texts outside the common dialect (a spelling that rounds past the largest double, say)
    # are left out.
    corpus, references = [], []
    generated = build_corpus()
    for text in generated:
        ok, value = python_reads(text)
        if not ok:
            print("generator fault: Python refuses %r" % text[:200])
            return 1
        if agreeable(value):
            corpus.append(text)
            references.append(value)

    prefixes = []
    for text in rng.sample([t for t in corpus if len(t) < 400], 300):
        prefixes.extend(text[:n] for n in range(len(text)))
    damaged_texts = damaged(corpus, 3000)

    inputs = corpus + prefixes + damaged_texts
    with tempfile.TemporaryDirectory() as folder:
        corpus_path = os.path.join(folder, "corpus")
        report_path = os.path.join(folder, "report")
        with open(corpus_path, "wb") as f:
            for text in inputs:
                f.write(b"%d\n" % len(text) + text + b"\n")
        result = subprocess.run([program, corpus_path, report_path])
        if result.returncode != 0:
            print("json_corpus_check ended with status %d" % result.returncode)
            return 1
        with open(report_path, "rb") as f:
            records = read_report(f.read())

    if len(records) != len(inputs):
        print("expected %d answers, got %d" % (len(inputs), len(records)))
        return 1

    failures = []

    def fail(kind, text, problem):
        failures.append("%s: %s\n    text: %r" % (kind, problem, text[:300]))

    corpus_records = records[:len(corpus)]
    for text, ref, record in zip(corpus, references, corpus_records):
        if record[0] != "ok":
            fail("reader", text, "refused at %d: %s (near %r)" % (record[1], record[2].decode("utf-8", "replace"),
                                                                text[max(0, record[1] - 80):record[1] + 10]))
            continue
        _, dumped, written, reads_back = record
        ours, end = parse_dump(dumped.split(" "), 0)
        problem = compare_read(ours, ref)
        if problem:
            fail("reader", text, problem)
            continue
        for indent, out in zip((0, 2, 4), written):
            expected = expected_text(ref, indent).encode("utf-8")
            if out != expected:
                fail("writer indent %d" % indent, text, "wrote %r, expected %r" % (out[:300], expected[:300]))
                continue
            ok, back = python_reads(out)
            problem = compare_after_text(back, ref) if ok else "Python refuses our text"
            if problem:
                fail("writer read back by Python, indent %d" % indent, text, problem)
        if reads_back != "111":
            fail("writer read back by our reader", text, reads_back)

    prefix_records = records[len(corpus):len(corpus) + len(prefixes)]
    for text, record in zip(prefixes, prefix_records):
        ok, ref = python_reads(text)
        if ok != (record[0] == "ok"):
            fail("prefix", text, "Python %s, ours %s" % ("accepts" if ok else "refuses", record[0]))
        elif ok and agreeable(ref):
            problem = compare_read(parse_dump(record[1].split(" "), 0)[0], ref)
            if problem:
                fail("prefix", text, problem)

    for text, record in zip(damaged_texts, records[len(corpus) + len(prefixes):]):
        if record[0] == "error" and not 0 <= record[1] <= len(text):
            fail("damaged", text, "error position %d outside the text" % record[1])

    accepted_damaged = sum(1 for r in records[len(corpus) + len(prefixes):] if r[0] == "ok")
    print("%d texts (%d generated ones outside the common dialect left out), %d prefixes, "
          "%d damaged texts (%d of them still read)" %
          (len(corpus), len(generated) - len(corpus), len(prefixes), len(damaged_texts), accepted_damaged))
    if failures:
        print("%d disagreements; the first ones:" % len(failures))
        for f in failures[:20]:
            print("  " + f)
        return 1
    print("the reader and the writer agree with Python's json module")
    return 0


if __name__ == "__main__":
    sys.exit(main())
