"""Runs a probe program over a batch of byte strings (framing as in RecordStream.h)."""
import struct
import subprocess
import sys


def run_probe(command, inputs):
    payload = b"".join(struct.pack("<I", len(x)) + x for x in inputs)
    out = subprocess.run(command, input=payload, stdout=subprocess.PIPE, check=True).stdout
    results, offset = [], 0
    while offset < len(out):
        (n,) = struct.unpack_from("<I", out, offset)
        results.append(out[offset + 4 : offset + 4 + n])
        offset += 4 + n
    if len(results) != len(inputs):
        sys.exit(f"{command[0]} answered {len(results)} of {len(inputs)} inputs")
    return results
