#!/usr/bin/env python3
"""Decodes a dumped "gainReduction" frame with the standard library only, as the page would.

Usage: decode_gain_reduction_frame.py FOLDER
FOLDER holds metadata.json (the frame's metadata) and payload.bin (its payload). Prints one JSON
object: the metadata's count and gapCount, and the columns, gaps and pairs read at their offsets.
Exits 1 when the payload's size does not match the metadata.
"""
import json
import struct
import sys


def main(folder):
    with open(folder + "/metadata.json", encoding="utf-8") as f:
        meta = json.load(f)
    with open(folder + "/payload.bin", "rb") as f:
        payload = f.read()
    count, gap_count = meta["count"], meta["gapCount"]
    pairs = 2 * count if meta["version"] == 2 else 0
    if len(payload) != 4 * (4 * count + gap_count + pairs):
        print(json.dumps({"error": "payload size"}))
        return 1
    values = struct.unpack("<%df" % (len(payload) // 4), payload)
    columns = [list(values[4 * i:4 * i + 4]) for i in range(count)]
    gaps = list(values[4 * count:4 * count + gap_count])
    base = 4 * count + gap_count
    pair_values = [list(values[base + 2 * i:base + 2 * i + 2]) for i in range(count)]
    print(json.dumps({"count": count, "gapCount": gap_count, "columns": columns, "gaps": gaps,
                      "pairs": pair_values, "epoch": meta["epoch"], "clearToken": meta["clearToken"]}))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
