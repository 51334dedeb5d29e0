#!/usr/bin/env python3
"""Decodes a dumped "telemetry" frame with the standard library only, as the page would.

Usage: decode_telemetry_frame.py FOLDER
FOLDER holds metadata.json (the frame's metadata) and payload.bin (its payload). Prints one JSON
object: {"version", "frameKeys", "arrays": {name: [values]}}, each array read as little-endian
float32 at its byte offset. Exits 1 with {"error": ...} when an array lies outside the payload or
the arrays do not cover it.
"""
import json
import struct
import sys


def main(folder):
    with open(folder + "/metadata.json", encoding="utf-8") as f:
        meta = json.load(f)
    with open(folder + "/payload.bin", "rb") as f:
        payload = f.read()
    arrays = {}
    covered = 0
    for name, (offset, count) in meta["fields"].items():
        if not isinstance(offset, int) or not isinstance(count, int):
            print(json.dumps({"error": "non-integer entry " + name}))
            return 1
        end = offset + 4 * count
        if offset < 0 or count < 0 or end > len(payload):
            print(json.dumps({"error": "outside the payload: " + name}))
            return 1
        arrays[name] = list(struct.unpack_from("<%df" % count, payload, offset))
        covered += 4 * count
    if covered != len(payload):
        print(json.dumps({"error": "uncovered bytes"}))
        return 1
    print(json.dumps({"version": meta["version"], "frameKeys": sorted(meta["frame"].keys()), "arrays": arrays}))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
