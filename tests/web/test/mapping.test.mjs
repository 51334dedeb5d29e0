// The page's value scales against the native ones: the fixture is written by page_fixtures from
// the host parameters that the plug-in creates from the same table (CTest passes its folder in
// T2_PAGE_FIXTURES).
import test from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { parametersFile } from "../support/paths.mjs";
import { scaleOf, normalisedDefaultOf, defaultValueOf } from "../../../web/dist/assets/colorToUniform.js";

const fixtures = process.env.T2_PAGE_FIXTURES;
const table = JSON.parse(fs.readFileSync(parametersFile, "utf8")).parameters;

test("every parameter maps its real values like the host parameter, both ways", { skip: fixtures ? false : "T2_PAGE_FIXTURES is not set (CTest sets it)" }, () => {
  const native = JSON.parse(fs.readFileSync(path.join(fixtures, "parameter-mapping.json"), "utf8"));
  assert.deepEqual(Object.keys(native).sort(), Object.keys(table).sort());
  for (const [id, { type, cases }] of Object.entries(native)) {
    const entry = table[id];
    assert.equal(entry.type, type, id);
    const scale = scaleOf(entry);
    const width = type === "FLOAT" ? entry.range[1] - entry.range[0] : 1;
    for (const { value, normalised } of cases) {
      assert.ok(Math.abs(scale.toNormalised(value) - normalised) <= 1e-6, `${id}: ${value} -> ${scale.toNormalised(value)}, native ${normalised}`);
      const back = type === "BOOL" ? (scale.fromNormalised(normalised) ? 1 : 0) : scale.fromNormalised(normalised);
      assert.ok(Math.abs(back - value) <= 1e-6 * width, `${id}: ${normalised} -> ${back}, native ${value}`);
    }
  }
});

test("choice indices map to n / (count - 1), and defaults come from the file's ranges", () => {
  const snapshot = scaleOf(table.snapshot_mode);
  assert.deepEqual([0, 1, 2].map((n) => snapshot.toNormalised(n)), [0, 0.5, 1]);
  assert.deepEqual([0, 0.24, 0.26, 0.76, 1].map((v) => snapshot.fromNormalised(v)), [0, 0, 1, 2, 2]);
  const silk = scaleOf(table.silk);
  assert.deepEqual([0, 1, 2, 3].map((n) => silk.toNormalised(n)), [0, 1 / 3, 2 / 3, 1]);
  assert.equal(normalisedDefaultOf(table.out_gain), (defaultValueOf(table.out_gain) + 24) / 24);
  assert.equal(normalisedDefaultOf(table.dc_filter), 1);
  assert.equal(scaleOf(table.out_gain).toNormalised(99), 1, "clamped at the end");
  assert.equal(scaleOf(table.out_gain).toNormalised(-99), 0, "clamped at the start");
});

test("shaped ranges invert themselves", () => {
  for (const shape of ["SQUARE", "CUBIC", "QUARTIC", "LOGARITHMIC", "LOG_RATIO", "FILTERBANK_Q", "DELAY_HIGH_CUT", "DELAY_LOW_CUT"]) {
    const scale = scaleOf({ type: "FLOAT", range: [0.1, 10], shape });
    for (const v of [0, 0.1, 0.5, 0.9, 1])
      assert.ok(Math.abs(scale.toNormalised(scale.fromNormalised(v)) - v) < 1e-9, `${shape} at ${v}`);
  }
});
