// The page's checks of the "telemetry" and "gainReduction" frames: the rules one text at a time,
// then verdict by verdict against the native checkers on the frames page_fixtures writes (the
// publisher's own dumped frames among them), and what the consumers do with a frame.
import test from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import {
  checkTelemetryFrame, telemetryErrors, TelemetryConsumer, BinaryFrameReceiver,
  GainReductionAcceptance, GainReductionConsumer,
} from "../../../web/dist/assets/SharedSystems.js";

const fixtures = process.env.T2_PAGE_FIXTURES;
const skip = fixtures ? false : "T2_PAGE_FIXTURES is not set (CTest sets it)";

/** A frame of the given arrays ([name, values]) in that order, with frame members `frame`. */
function makeFrame(arrays, frame = {}) {
  const total = arrays.reduce((n, [, values]) => n + values.length, 0);
  const bytes = new Uint8Array(4 * total);
  const view = new DataView(bytes.buffer);
  const fields = {};
  let offset = 0;
  for (const [name, values] of arrays) {
    fields[name] = [offset, values.length];
    values.forEach((v, i) => view.setFloat32(offset + 4 * i, v, true));
    offset += 4 * values.length;
  }
  return { metadata: { version: 1, fields, frame }, bytes };
}
const filled = (n, v) => new Array(n).fill(v);
const base64Bytes = (text) => new Uint8Array(Buffer.from(text, "base64"));

test("each telemetry rule refuses with its own text", () => {
  const good = () => makeFrame([["stereoLeft", [0.1, 0.2]], ["stereoRight", [0.3, 0.4]], ["inputSpectrumDb", filled(512, -40)]], { meterOutputPeakDb: -6 });
  const cases = [
    ["accepted", "", () => good()],
    ["version 2", telemetryErrors.invalidPacket, (f) => { f.metadata.version = 2; }],
    ["version as text", telemetryErrors.invalidPacket, (f) => { f.metadata.version = "1"; }],
    ["fields an array", telemetryErrors.invalidPacket, (f) => { f.metadata.fields = []; }],
    ["frame missing", telemetryErrors.invalidPacket, (f) => { delete f.metadata.frame; }],
    ["announced length one short", telemetryErrors.invalidPacket, (f) => { f.announced = f.bytes.length - 1; }],
    ["payload over 16384 bytes", telemetryErrors.invalidPacket, (f) => {
      Object.assign(f, makeFrame([["stereoLeft", filled(64, 0)], ...["tonalResponseDb", "tonalResponsePhaseY", "inputSpectrumDb",
        "outputSpectrumDb", "referenceSpectrumDb", "referencePluginSpectrumDb", "saturationResponseDb"].map((n) => [n, filled(512, 0)]),
      ["stereoRight", filled(64, 0)]]));
      const view = new Uint8Array(f.bytes.length + 16384 - f.bytes.length + 4);
      view.set(f.bytes);
      f.bytes = view;
    }],
    ["unknown name", telemetryErrors.unknownArray, (f) => { f.metadata.fields.monoScope = [f.bytes.length, 0]; }],
    ["three-element entry", telemetryErrors.unknownArray, (f) => { f.metadata.fields.stereoLeft = [0, 2, 0]; }],
    ["offset as text", telemetryErrors.invalidBounds, (f) => { f.metadata.fields.stereoLeft = ["0", 2]; }],
    ["gap between arrays", telemetryErrors.invalidBounds, (f) => { f.metadata.fields.stereoRight = [12, 1]; }],
    ["65 stereo points", telemetryErrors.invalidBounds, () => makeFrame([["stereoLeft", filled(65, 0)]])],
    ["511 spectrum values", telemetryErrors.invalidBounds, () => makeFrame([["inputSpectrumDb", filled(511, 0)]])],
    ["array past the payload", telemetryErrors.invalidBounds, (f) => { f.metadata.fields.inputSpectrumDb = [16, 512]; f.metadata.fields.stereoRight = [8, 2]; f.bytes = f.bytes.slice(0, 16 + 2044); f.announced = f.bytes.length; }],
    ["NaN", telemetryErrors.nonfiniteArray, (f) => { new DataView(f.bytes.buffer).setFloat32(16 + 4 * 300, NaN, true); }],
    ["infinity in the scope", telemetryErrors.nonfiniteArray, (f) => { new DataView(f.bytes.buffer).setFloat32(4, -Infinity, true); }],
    ["bytes after the last array", telemetryErrors.unclaimedBytes, (f) => { const b = new Uint8Array(f.bytes.length + 4); b.set(f.bytes); f.bytes = b; f.announced = b.length; }],
  ];
  for (const [name, expected, change] of cases) {
    const f = good();
    const made = change(f);
    const frame = made || f;
    const announced = frame.announced !== undefined ? frame.announced : frame.bytes.length;
    assert.equal(checkTelemetryFrame(frame.metadata, frame.bytes, announced), expected, name);
  }
  // An empty stereo pair shares its offset with the next array, in either member order.
  const empty = makeFrame([["stereoLeft", []], ["stereoRight", []], ["outputSpectrumDb", filled(512, 1)]]);
  const reordered = { version: 1, frame: {}, fields: { outputSpectrumDb: [0, 512], stereoRight: [0, 0], stereoLeft: [0, 0] } };
  assert.equal(checkTelemetryFrame(empty.metadata, empty.bytes, empty.bytes.length), "");
  assert.equal(checkTelemetryFrame(reordered, empty.bytes, empty.bytes.length), "");
});

test("the page's verdict on every telemetry fixture is the native checker's", { skip }, () => {
  const { frames } = JSON.parse(fs.readFileSync(path.join(fixtures, "telemetry-fixtures.json"), "utf8"));
  const sources = new Set(frames.map((f) => f.source));
  assert.deepEqual([...sources].sort(), ["broken", "chosen", "dumped"], "the publisher's dumped frames are among them");
  for (const f of frames) {
    const bytes = base64Bytes(f.payloadBase64);
    assert.equal(checkTelemetryFrame(f.descriptor.metadata, bytes, f.descriptor.byteLength), f.verdict, f.name);
  }
  for (const text of Object.values(telemetryErrors))
    assert.ok(frames.some((f) => f.source === "broken" && f.verdict === text), "a broken copy for " + text);
  assert.ok(frames.filter((f) => f.source !== "broken").every((f) => f.verdict === ""), "whole frames are accepted");
});

/** A window-like target with a log of what reaches "frontendLog". */
function pageWindow() {
  const win = new EventTarget();
  const logged = [];
  const frames = [];
  win.addEventListener("t2:host-frame", (e) => frames.push(e.detail));
  return { win, logged, frames, log: (kind, payload) => logged.push({ kind, payload }) };
}

test("an accepted frame merges its members and Float32Arrays into stateFromHost and is dispatched; a refused one is logged as telemetry and still acknowledged", async () => {
  const p = pageWindow();
  p.win.stateFromHost = { paramValues: { out_gain: 0.5 }, meterOutputPeakDb: -40, spectrumRevision: 3 };
  const consumer = new TelemetryConsumer({ win: p.win, log: p.log });
  const acks = [];
  const bodies = new Map();
  const receiver = new BinaryFrameReceiver({
    channel: "telemetry",
    fetch: async (url) => ({ ok: true, arrayBuffer: async () => bodies.get(url).buffer }),
    sendCommand: (r) => acks.push(r.revision),
    consumer: (bytes, d) => consumer.consume(bytes, d),
  });
  const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
  const offer = async (revision, frame) => {
    bodies.set("u" + revision, frame.bytes);
    receiver.offer({ channel: "telemetry", revision, url: "u" + revision, byteLength: frame.bytes.length, metadata: frame.metadata });
    for (let i = 0; i < 4; ++i)
      await settle();
  };

  const gr = { channel: "gainReduction", revision: 4, url: "g", byteLength: 0, metadata: {} };
  await offer(1, makeFrame([["stereoLeft", [0.25, -0.5]], ["stereoRight", [0.5, 1]]], { meterOutputPeakDb: -6, binaryFrames: [gr] }));
  const s = p.win.stateFromHost;
  assert.equal(s.meterOutputPeakDb, -6);
  assert.equal(s.spectrumRevision, 3, "members absent from the frame keep their value");
  assert.deepEqual(s.paramValues, { out_gain: 0.5 });
  assert.ok(s.stereoLeft instanceof Float32Array);
  assert.deepEqual([...s.stereoRight], [0.5, 1]);
  assert.equal(p.frames.length, 1);
  assert.deepEqual(p.frames[0].binaryFrames, [gr], "the gain-reduction descriptor travels with the event");

  const bad = makeFrame([["stereoLeft", [NaN]], ["stereoRight", [0]]], { meterOutputPeakDb: 0 });
  await offer(2, bad);
  assert.equal(s.meterOutputPeakDb, -6, "nothing of a refused frame is merged");
  assert.equal(p.frames.length, 1);
  assert.deepEqual(p.logged, [{ kind: "telemetry", payload: { message: telemetryErrors.nonfiniteArray, revision: 2 } }]);
  assert.deepEqual(acks, [1, 2]);
});

test("the page's verdict on every gain-reduction fixture is the native acceptance's", { skip }, () => {
  const { scenarios } = JSON.parse(fs.readFileSync(path.join(fixtures, "gain-reduction-fixtures.json"), "utf8"));
  const names = scenarios.map((s) => s.name);
  for (const wanted of ["version 1 without pairs", "version 2 without its pairs", "count 1", "count 2", "count 4096", "count 4097",
    "an epoch going back", "clear tokens", "xStep 0"])
    assert.ok(names.includes(wanted), wanted);
  for (const scenario of scenarios) {
    const acceptance = new GainReductionAcceptance();
    scenario.steps.forEach((step, i) => {
      if (step.clearToken !== undefined)
        acceptance.sendClearToken(step.clearToken);
      assert.equal(acceptance.check(step.metadata, step.payloadBytes), step.verdict, scenario.name + ", frame " + i);
    });
  }
});

test("the gain-reduction consumer: clears give rising tokens, a frame with an older token or an earlier epoch is ignored", () => {
  const drawn = [];
  const consumer = new GainReductionConsumer({ onFrame: (f) => drawn.push(f) });
  const frame = (token, epoch = 1) => {
    const metadata = { version: 2, count: 2, gapCount: 1, xStart: -0.5, xStep: 0.75, seconds: 10, sampleRate: 48000, gainRangeDb: 24, epoch, endSample: 10, clearToken: token };
    const bytes = new Uint8Array(4 * (6 * 2 + 1));
    const view = new DataView(bytes.buffer);
    [1, 0.5, -6, 4, 1, 1, 0, 0, 0.25, 0.1, 0.2, 0.3, 0.4].forEach((v, i) => view.setFloat32(4 * i, v, true));
    return [bytes, { metadata }];
  };
  assert.equal(consumer.consume(...frame(0, 2)), true);
  assert.deepEqual([...drawn[0].columns.slice(0, 4)], [1, 0.5, -6, 4]);
  assert.deepEqual([...drawn[0].gaps], [0.25]);
  assert.equal(drawn[0].pairs.length, 4);
  assert.equal(consumer.consume(...frame(0, 1)), false, "epoch going back");
  const first = consumer.clear();
  const second = consumer.clear();
  assert.ok(second > first && first > 0);
  assert.equal(consumer.consume(...frame(first, 2)), false, "the older token");
  assert.equal(consumer.consume(...frame(second, 2)), true);
});
