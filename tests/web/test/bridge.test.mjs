// The bridge client over the web view's page script in node's vm: the base64-json answers and the
// revisions of the four state groups.
import test from "node:test";
import assert from "node:assert/strict";
import { makeWindow } from "../support/pageBridge.mjs";
import { BridgeClient, base64ToBytes, decodeBase64Json, installErrorReporting } from "../../../web/dist/assets/SharedSystems.js";

test("Base64 decoding gives RFC 4648's test vectors", () => {
  const vectors = [["", ""], ["Zg==", "f"], ["Zm8=", "fo"], ["Zm9v", "foo"], ["Zm9vYg==", "foob"], ["Zm9vYmE=", "fooba"], ["Zm9vYmFy", "foobar"]];
  for (const [encoded, plain] of vectors)
    assert.equal(Buffer.from(base64ToBytes(encoded)).toString("latin1"), plain, encoded);
});

test("Base64 decoding refuses text outside the alphabet or its padding", () => {
  for (const bad of ["Zg", "Zg=", "Zm9v!", "Zm9 v", "Z===", "Zm8=Zm8=", "====", "Zm9v\n"])
    assert.throws(() => base64ToBytes(bad), TypeError, JSON.stringify(bad));
});

test("queries carry the encoding member and their answers round-trip through base64-json", async () => {
  const values = ["é", "it's", "\u{1F3B5} astral", { name: "l'été", list: [1, 2.5, true, null] }, null];
  let index = 0;
  const { win } = makeWindow({ echo: () => values[index] });
  const bridge = new BridgeClient(win);
  for (index = 0; index < values.length; ++index)
    assert.deepEqual(await bridge.query("echo", { id: "x" }), values[index]);
  const request = win.__t2Calls[0].request;
  assert.equal(request.__t2ResponseEncoding, "base64-json");
  assert.equal(request.action, "echo");
  assert.equal(request.id, "x");
});

test("an answer that is not Base64, not UTF-8 or not JSON rejects the query", async () => {
  const answers = {
    notBase64: "Zm9v!",
    notUtf8: Buffer.from([0x22, 0xff, 0xfe, 0x22]).toString("base64"),
    loneSurrogate: Buffer.from([0x22, 0xed, 0xa0, 0x80, 0x22]).toString("base64"),
    notJson: Buffer.from("{nope", "utf8").toString("base64"),
  };
  const { win } = makeWindow({});
  // Answers the page with a raw envelope instead of the fake's own encoding.
  win.webkit.messageHandlers.t2bridge.postMessage = (text) => {
    const message = JSON.parse(text);
    if (message.kind === "invoke")
      setTimeout(() => win.__JUCE__.__complete(message.callId, "value", { encoding: "base64-json", result: answers[message.args[0].action] }), 0);
  };
  const bridge = new BridgeClient(win);
  for (const action of Object.keys(answers))
    await assert.rejects(bridge.query(action), undefined, action);
  assert.throws(() => decodeBase64Json(answers.notUtf8), TypeError);
});

test("older revisions of a state group are dropped and the member never reaches the page", () => {
  const { win, emitByBackend } = makeWindow({});
  const bridge = new BridgeClient(win);
  const seen = [];
  bridge.on("gui", (payload) => seen.push(["gui", payload]));
  bridge.on("prefs", (payload) => seen.push(["prefs", payload]));
  emitByBackend("gui", JSON.stringify({ __t2Revision: 3, n: 3 }));
  emitByBackend("gui", JSON.stringify({ __t2Revision: 2, n: 2 }));
  emitByBackend("gui", JSON.stringify({ __t2Revision: 3, n: 33 }));
  emitByBackend("prefs", JSON.stringify({ __t2Revision: 1, p: 1 }));
  emitByBackend("gui", JSON.stringify({ __t2Revision: 4, n: 4 }));
  assert.deepEqual(seen, [["gui", { n: 3 }], ["gui", { n: 33 }], ["prefs", { p: 1 }], ["gui", { n: 4 }]]);

  // A new page has applied nothing yet and takes any revision.
  const fresh = makeWindow({});
  const page = new BridgeClient(fresh.win);
  const later = [];
  page.on("gui", (payload) => later.push(payload));
  fresh.emitByBackend("gui", JSON.stringify({ __t2Revision: 1, n: 1 }));
  assert.deepEqual(later, [{ n: 1 }]);
});

test("events without revisions pass unchanged", () => {
  const { win, emitByBackend } = makeWindow({});
  const bridge = new BridgeClient(win);
  const seen = [];
  bridge.on("closePresetBrowser", (payload) => seen.push(payload));
  bridge.on("presetsUpdated", (payload) => seen.push(payload));
  emitByBackend("closePresetBrowser", "true");
  emitByBackend("presetsUpdated", JSON.stringify({ invalidate: true, __t2Revision: 0 }));
  assert.deepEqual(seen, [true, { invalidate: true, __t2Revision: 0 }]);
});

test("errors and unhandled rejections reach frontendLog with their kind and {message, stack}", () => {
  const { win } = makeWindow({});
  const bridge = new BridgeClient(win);
  installErrorReporting(win, bridge);
  const error = new Error("boom");
  const errorEvent = new Event("error");
  errorEvent.error = error;
  win.dispatchEvent(errorEvent);
  const rejection = new Event("unhandledrejection");
  rejection.reason = "plain reason";
  win.dispatchEvent(rejection);
  assert.deepEqual(Array.from(win.__t2Events, (e) => [e.eventId, e.payload.kind, e.payload.payload.message]),
    [["frontendLog", "error", "boom"], ["frontendLog", "unhandledrejection", "plain reason"]]);
  assert.match(win.__t2Events[0].payload.payload.stack, /boom/);
  assert.equal(win.__t2Events[1].payload.payload.stack, "");
});
