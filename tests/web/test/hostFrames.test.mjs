// The host-frame reader against the native side's own merge script (editor/host/HostFrameMerge.js),
// run in node's vm with a fake window exactly as the editor sends a frame.
import test from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import vm from "node:vm";
import { hostFrameMergeFile } from "../support/paths.mjs";
import { HostFrameReader } from "../../../web/dist/assets/SharedSystems.js";

const mergeScript = fs.readFileSync(hostFrameMergeFile, "utf8");

/** The page script the editor evaluates for one frame: the merge function applied to the frame's
    compact JSON inside a single-quoted literal (line feeds removed, backslashes doubled,
    apostrophes escaped). */
function frameScript(frame) {
  const escaped = JSON.stringify(frame).replaceAll("\n", "").replaceAll("\\", "\\\\").replaceAll("'", "\\'");
  return mergeScript + "(JSON.parse('" + escaped + "'));";
}

function makeHost() {
  const win = new EventTarget();
  const context = vm.createContext({ window: win, CustomEvent, JSON, Object });
  return { win, send: (frame) => vm.runInContext(frameScript(frame), context) };
}

test("the reader sees merged parameter values and the page's members of every frame", () => {
  const { win, send } = makeHost();
  const reader = new HostFrameReader(win);
  const states = [];
  reader.subscribe((state, frame) => states.push([state, frame]));
  send({ paramValues: { out_gain: 0.25 }, editorVisible: true, meteringActive: false });
  send({ paramValues: { in_gain: 0.5 }, referenceDropHovered: true, note: "l'été \\ \"q\"" });
  send({ meteringActive: true });
  assert.equal(states.length, 3);
  const last = states[2][0];
  assert.deepEqual({ ...last.paramValues }, { out_gain: 0.25, in_gain: 0.5 });
  assert.equal(last.editorVisible, true);
  assert.equal(last.meteringActive, true);
  assert.equal(last.referenceDropHovered, true);
  assert.equal(win.stateFromHost.note, "l'été \\ \"q\"");
  assert.deepEqual({ ...states[0][1].paramValues }, { out_gain: 0.25 }, "the event's detail is the frame itself");
});

test("a frame that is no object reaches the reader as the editor wraps it", () => {
  const { win, send } = makeHost();
  const reader = new HostFrameReader(win);
  let seen = null;
  reader.subscribe((state, frame) => { seen = frame; });
  send({ value: 5 });
  assert.equal(seen.value, 5);
  assert.deepEqual({ ...reader.state.paramValues }, {});
});

test("binary-frame descriptors of a frame go to the receiver of their channel only", () => {
  const { win, send } = makeHost();
  const reader = new HostFrameReader(win);
  const offered = { telemetry: [], gainReduction: [] };
  for (const channel of Object.keys(offered))
    reader.addReceiver({ channel, offerFrame: (frame) => { for (const d of frame.binaryFrames || []) if (d.channel === channel) offered[channel].push(d.revision); }, dispose() {} });
  send({ binaryFrames: [{ channel: "telemetry", revision: 1, url: "u", byteLength: 0, metadata: {} }, { channel: "gainReduction", revision: 7, url: "v", byteLength: 0, metadata: null }] });
  send({ binaryFrames: [{ channel: "telemetry", revision: 2, url: "u", byteLength: 0, metadata: {} }] });
  assert.deepEqual(offered, { telemetry: [1, 2], gainReduction: [7] });
});
