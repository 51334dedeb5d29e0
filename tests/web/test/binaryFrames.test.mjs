// The binary-frame receiver, one case per row: which descriptors it takes, when it fetches, what
// reaches its consumer and when it acknowledges.
import test from "node:test";
import assert from "node:assert/strict";
import { BinaryFrameReceiver, maxBinaryFrameBytes } from "../../../web/dist/assets/SharedSystems.js";

/** A receiver over a fake fetch whose answers the test settles, and fake timers. */
function harness() {
  const fetches = [];
  const acks = [];
  const consumed = [];
  const timers = new Map();
  let nextTimer = 1;
  const receiver = new BinaryFrameReceiver({
    channel: "telemetry",
    fetch: (url, init) => new Promise((resolve, reject) => {
      const entry = { url, init, resolve, reject };
      init.signal.addEventListener("abort", () => reject(new Error("aborted")));
      fetches.push(entry);
    }),
    sendCommand: (request) => acks.push(request),
    consumer: (bytes, d) => consumed.push([d.revision, bytes.length]),
    setTimeout: (f, ms) => { const id = nextTimer++; timers.set(id, { f, ms }); return id; },
    clearTimeout: (id) => timers.delete(id),
  });
  const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
  const answer = (entry, length, ok = true) => entry.resolve({ ok, arrayBuffer: async () => new ArrayBuffer(length) });
  const runTimers = () => { for (const [id, t] of Array.from(timers)) { timers.delete(id); t.f(); } };
  return { receiver, fetches, acks, consumed, timers, settle, answer, runTimers };
}

const descriptor = (revision, extra) => Object.assign({ channel: "telemetry", revision, url: "t2://root/__t2_binary/telemetry/" + revision, byteLength: 8, metadata: { layout: 1 } }, extra);
const ack = (revision) => ({ action: "ackBinaryFrame", channel: "telemetry", revision });

test("descriptors the receiver refuses: no fetch, no acknowledgement", async () => {
  const refused = [
    ["revision -1", descriptor(-1)],
    ["revision 1.5", descriptor(1.5)],
    ["revision 2^53", descriptor(2 ** 53)],
    ["revision as text", descriptor("3")],
    ["byteLength 16 MiB + 1", descriptor(3, { byteLength: maxBinaryFrameBytes + 1 })],
    ["byteLength -1", descriptor(3, { byteLength: -1 })],
    ["url that is no text", descriptor(3, { url: 42 })],
    ["no metadata", (() => { const d = descriptor(3); delete d.metadata; return d; })()],
  ];
  for (const [name, d] of refused) {
    const h = harness();
    assert.equal(h.receiver.offer(d), false, name);
    await h.settle();
    assert.equal(h.fetches.length, 0, name);
    assert.deepEqual(h.acks, [], name);
  }
  // The largest block and a null metadata are taken.
  const h = harness();
  assert.equal(h.receiver.offer(descriptor(0, { byteLength: maxBinaryFrameBytes, metadata: null })), true);
  await h.settle();
  assert.equal(h.fetches.length, 1);
});

test("a revision below the last one seen is refused", async () => {
  const h = harness();
  h.receiver.offer(descriptor(5));
  await h.settle();
  h.answer(h.fetches[0], 8);
  await h.settle();
  assert.equal(h.receiver.offer(descriptor(4)), false);
  await h.settle();
  assert.equal(h.fetches.length, 1);
  assert.deepEqual(h.acks, [ack(5)]);
});

test("a block is fetched once without the cache, handed over and acknowledged; its re-announcement is acknowledged without a fetch", async () => {
  const h = harness();
  h.receiver.offer(descriptor(1));
  await h.settle();
  assert.equal(h.fetches.length, 1);
  assert.equal(h.fetches[0].url, "t2://root/__t2_binary/telemetry/1");
  assert.equal(h.fetches[0].init.cache, "no-store");
  assert.equal([...h.timers.values()][0].ms, 2000);
  h.receiver.offer(descriptor(1));
  await h.settle();
  assert.equal(h.fetches.length, 1, "no second fetch while one is in flight");
  h.answer(h.fetches[0], 8);
  await h.settle();
  assert.deepEqual(h.consumed, [[1, 8]]);
  assert.deepEqual(h.acks, [ack(1)]);
  assert.equal(h.timers.size, 0);
  h.receiver.offer(descriptor(1));
  await h.settle();
  assert.equal(h.fetches.length, 1);
  assert.deepEqual(h.acks, [ack(1), ack(1)]);
});

test("a newer revision aborts the fetch in flight and fetches itself", async () => {
  const h = harness();
  h.receiver.offer(descriptor(1));
  await h.settle();
  h.receiver.offer(descriptor(2));
  await h.settle();
  assert.equal(h.fetches[0].init.signal.aborted, true);
  assert.equal(h.fetches.length, 2);
  h.answer(h.fetches[1], 8);
  await h.settle();
  assert.deepEqual(h.consumed, [[2, 8]]);
  assert.deepEqual(h.acks, [ack(2)]);
});

test("while suspended, blocks are acknowledged without a fetch", async () => {
  const h = harness();
  h.receiver.setSuspended(true);
  h.receiver.offer(descriptor(3));
  await h.settle();
  assert.equal(h.fetches.length, 0);
  assert.deepEqual(h.acks, [ack(3)]);
  h.receiver.setSuspended(false);
  h.receiver.offer(descriptor(3));
  await h.settle();
  assert.equal(h.fetches.length, 0, "the suspended revision counts as completed");
  assert.deepEqual(h.acks, [ack(3), ack(3)]);
});

test("a wrong length, a failed answer, a failed fetch or the time limit give no consumer call and no acknowledgement", async () => {
  const cases = [
    ["length 7 of 8", (h) => h.answer(h.fetches[0], 7)],
    ["length 9 of 8", (h) => h.answer(h.fetches[0], 9)],
    ["not ok", (h) => h.answer(h.fetches[0], 8, false)],
    ["rejected", (h) => h.fetches[0].reject(new Error("network"))],
    ["2000 ms passed", (h) => h.runTimers()],
  ];
  for (const [name, fail] of cases) {
    const h = harness();
    h.receiver.offer(descriptor(1));
    await h.settle();
    fail(h);
    await h.settle();
    assert.deepEqual(h.consumed, [], name);
    assert.deepEqual(h.acks, [], name);
    // The next announcement of the same block tries again.
    h.receiver.offer(descriptor(1));
    await h.settle();
    assert.equal(h.fetches.length, 2, name);
  }
});

test("disposing during a fetch cancels it and acknowledges its block", async () => {
  const h = harness();
  h.receiver.offer(descriptor(4));
  await h.settle();
  h.receiver.dispose();
  assert.equal(h.fetches[0].init.signal.aborted, true);
  assert.deepEqual(h.acks, [ack(4)]);
  h.answer(h.fetches[0], 8);
  await h.settle();
  assert.deepEqual(h.consumed, []);
  assert.equal(h.receiver.offer(descriptor(5)), false);
  assert.deepEqual(h.acks, [ack(4)]);
});
