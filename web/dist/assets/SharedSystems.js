// The page's side of the bridge to the plug-in and the page's shared state. Pure logic over the
// bridge object that the web view defines (window.__JUCE__): no DOM, importable in node.

/** The largest binary frame the page accepts, in bytes. */
export const maxBinaryFrameBytes = 16 * 1024 * 1024;
/** How long one binary frame's fetch may take, in milliseconds. */
export const binaryFetchTimeoutMs = 2000;
/** The event groups whose payloads carry a revision. */
export const revisionGroups = Object.freeze(["gui", "prefs", "productInfo", "pluginInfo"]);
/** Every native event the page listens to. */
export const nativeEvents = Object.freeze([
  "gui", "prefs", "productInfo", "pluginInfo", "acknowledgeRenderingStarted", "presetsUpdated", "closePresetBrowser",
]);

const base64Shape = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;
const base64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

/** The bytes of standard Base64 text with "=" padding; throws on anything else. */
export function base64ToBytes(text) {
  if (typeof text !== "string" || !base64Shape.test(text))
    throw new TypeError("The answer is not valid Base64.");
  const padding = text.endsWith("==") ? 2 : text.endsWith("=") ? 1 : 0;
  const bytes = new Uint8Array((text.length / 4) * 3 - padding);
  let out = 0;
  for (let i = 0; i < text.length; i += 4) {
    const n = (base64Alphabet.indexOf(text[i]) << 18) | (base64Alphabet.indexOf(text[i + 1]) << 12)
      | ((text[i + 2] === "=" ? 0 : base64Alphabet.indexOf(text[i + 2])) << 6)
      | (text[i + 3] === "=" ? 0 : base64Alphabet.indexOf(text[i + 3]));
    const triple = [(n >> 16) & 255, (n >> 8) & 255, n & 255];
    for (const byte of triple)
      if (out < bytes.length)
        bytes[out++] = byte;
  }
  return bytes;
}

/** A "base64-json" answer's value: Base64, then UTF-8 (strict), then JSON; throws on any fault. */
export function decodeBase64Json(text) {
  const bytes = base64ToBytes(text);
  const json = new TextDecoder("utf-8", { fatal: true }).decode(bytes);
  return JSON.parse(json);
}

/** Keeps, per state group, the last revision applied, and drops older payloads. A new page
    (a new gate) accepts any revision. */
export class RevisionGate {
  constructor() {
    this.last = new Map();
  }

  /** The payload without its revision member, or null when it is older than the last one applied. */
  accept(group, payload) {
    if (payload === null || typeof payload !== "object" || Array.isArray(payload))
      return payload;
    const copy = Object.assign({}, payload);
    const revision = copy.__t2Revision;
    delete copy.__t2Revision;
    if (typeof revision === "number" && Number.isFinite(revision)) {
      const last = this.last.get(group);
      if (last !== undefined && revision < last)
        return null;
      this.last.set(group, revision);
    }
    return copy;
  }
}

/** The page's bridge client over window.__JUCE__ (the object the web view's page script defines). */
export class BridgeClient {
  constructor(win) {
    this.win = win;
    const juce = win.__JUCE__;
    if (!juce || !juce.backend || typeof juce.getNativeFunction !== "function")
      throw new Error("The native bridge is missing.");
    this.backend = juce.backend;
    this.queryFunction = juce.getNativeFunction("query");
    this.sendFunction = juce.getNativeFunction("sendCommand");
    this.gate = new RevisionGate();
  }

  /** Sends a command; nothing is answered. */
  send(action, members) {
    const request = Object.assign({}, members || {}, { action });
    const sent = this.sendFunction(request);
    if (sent && typeof sent.catch === "function")
      sent.catch(() => {});
  }

  /** Asks native code; resolves with the decoded result, rejects when the answer cannot be decoded. */
  async query(action, members) {
    const request = Object.assign({}, members || {}, { action, __t2ResponseEncoding: "base64-json" });
    const answer = await this.queryFunction(request);
    if (answer === null || typeof answer !== "object")
      throw new TypeError("The answer to " + action + " is no envelope.");
    if (answer.encoding === "base64-json")
      return decodeBase64Json(answer.result);
    if (answer.encoding === undefined && "result" in answer)
      return answer.result;
    throw new TypeError("The answer to " + action + " has an unknown encoding.");
  }

  /** Listens to a native event; the four state groups come without their revision member, and
      older revisions never reach the listener. Returns a function that removes the listener. */
  on(eventId, listener) {
    const gated = revisionGroups.includes(eventId);
    const registration = this.backend.addEventListener(eventId, (payload) => {
      const value = gated ? this.gate.accept(eventId, payload) : payload;
      if (value !== null || !gated)
        listener(value);
    });
    return () => this.backend.removeEventListener(registration);
  }

  /** Sends an event to native code ("frontendLog"). */
  emit(eventId, payload) {
    this.backend.emitEvent(eventId, payload);
  }

  log(kind, payload) {
    try {
      this.emit("frontendLog", { kind, payload });
    } catch (error) {
      // The log is best effort: a payload that cannot be sent is dropped.
    }
  }
}

/** What an error or a rejection reason gives the log: {message, stack}. */
export function describeError(reason) {
  if (reason instanceof Error || (reason && typeof reason === "object" && "message" in reason))
    return { message: String(reason.message), stack: String(reason.stack || "") };
  return { message: String(reason), stack: "" };
}

/** Sends uncaught errors and unhandled rejections of the window through "frontendLog". */
export function installErrorReporting(win, bridge) {
  win.addEventListener("error", (event) => {
    bridge.log("error", describeError(event.error !== undefined && event.error !== null ? event.error : event.message));
  });
  win.addEventListener("unhandledrejection", (event) => {
    bridge.log("unhandledrejection", describeError(event.reason));
  });
}

function isAcceptableDescriptor(d, lastSeen) {
  return d !== null && typeof d === "object"
    && Number.isSafeInteger(d.revision) && d.revision >= 0 && d.revision >= lastSeen
    && typeof d.url === "string"
    && Number.isSafeInteger(d.byteLength) && d.byteLength >= 0 && d.byteLength <= maxBinaryFrameBytes
    && "metadata" in d && d.metadata !== undefined;
}

/** The receiver of one binary-frame channel. It fetches each announced block once, hands it to
    its consumer and acknowledges it, with at most one fetch in flight.
    options: { channel, fetch, sendCommand(request), consumer(bytes, descriptor),
               setTimeout, clearTimeout, AbortController } (the timer and abort functions default
    to the global ones). */
export class BinaryFrameReceiver {
  constructor(options) {
    this.channel = options.channel;
    this.fetch = options.fetch;
    this.sendCommand = options.sendCommand;
    this.consumer = options.consumer || (() => {});
    this.setTimer = options.setTimeout || ((f, ms) => setTimeout(f, ms));
    this.clearTimer = options.clearTimeout || ((t) => clearTimeout(t));
    this.Abort = options.AbortController || AbortController;
    this.lastSeen = -1;
    this.lastCompleted = -1;
    this.suspended = false;
    this.disposed = false;
    this.inFlight = null;
  }

  /** Looks at every descriptor of a host frame's "binaryFrames" that names this channel. */
  offerFrame(frame) {
    const list = frame && Array.isArray(frame.binaryFrames) ? frame.binaryFrames : [];
    for (const d of list)
      if (d && d.channel === this.channel)
        this.offer(d);
  }

  /** Handles one descriptor; answers whether it was accepted. */
  offer(d) {
    if (this.disposed || !isAcceptableDescriptor(d, this.lastSeen))
      return false;
    if (d.revision > this.lastSeen) {
      this.lastSeen = d.revision;
      this.cancelFetch();
    }
    if (this.suspended) {
      this.lastCompleted = d.revision;
      this.acknowledge(d.revision);
      return true;
    }
    if (d.revision === this.lastCompleted) {
      this.acknowledge(d.revision);
      return true;
    }
    if (this.inFlight === null)
      this.startFetch(d);
    return true;
  }

  /** While suspended, announced blocks are acknowledged without being fetched. */
  setSuspended(suspended) {
    this.suspended = Boolean(suspended);
  }

  /** Cancels a fetch in flight and acknowledges its block; later descriptors are ignored. */
  dispose() {
    if (this.disposed)
      return;
    const flight = this.inFlight;
    this.cancelFetch();
    this.disposed = true;
    if (flight !== null)
      this.acknowledge(flight.descriptor.revision);
  }

  acknowledge(revision) {
    this.sendCommand({ action: "ackBinaryFrame", channel: this.channel, revision });
  }

  cancelFetch() {
    const flight = this.inFlight;
    if (flight === null)
      return;
    this.inFlight = null;
    this.clearTimer(flight.timer);
    flight.controller.abort();
  }

  startFetch(d) {
    const controller = new this.Abort();
    const flight = { descriptor: d, controller, timer: null };
    flight.timer = this.setTimer(() => {
      if (this.inFlight === flight) {
        this.inFlight = null;
        controller.abort();
      }
    }, binaryFetchTimeoutMs);
    this.inFlight = flight;
    const finish = () => {
      if (this.inFlight === flight) {
        this.inFlight = null;
        this.clearTimer(flight.timer);
        return true;
      }
      return false;
    };
    Promise.resolve()
      .then(() => this.fetch(d.url, { cache: "no-store", signal: controller.signal }))
      .then((response) => {
        if (!response || !response.ok)
          throw new Error("The binary frame's fetch failed.");
        return response.arrayBuffer();
      })
      .then((buffer) => {
        if (!finish() || controller.signal.aborted)
          return;
        if (!buffer || buffer.byteLength !== d.byteLength)
          return;
        try {
          this.consumer(new Uint8Array(buffer), d);
        } finally {
          this.lastCompleted = d.revision;
          this.acknowledge(d.revision);
        }
      })
      .catch(() => {
        finish();
      });
  }
}

/** Reads the host frames that native code merges into window.stateFromHost: the members this
    page uses, and the binary frames for the receivers registered with it. */
export class HostFrameReader {
  constructor(win) {
    this.win = win;
    this.receivers = new Map();
    this.listeners = new Set();
    this.state = { paramValues: {}, editorVisible: undefined, meteringActive: undefined, referenceDropHovered: undefined };
    this.handler = (event) => this.onFrame(event && event.detail);
    win.addEventListener("t2:host-frame", this.handler);
  }

  addReceiver(receiver) {
    this.receivers.set(receiver.channel, receiver);
  }

  /** Calls listener(state, frame) after every frame; returns a function that removes it. */
  subscribe(listener) {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  onFrame(frame) {
    const merged = this.win.stateFromHost || {};
    const values = merged.paramValues && typeof merged.paramValues === "object" ? merged.paramValues : {};
    this.state = {
      paramValues: Object.assign({}, values),
      editorVisible: merged.editorVisible,
      meteringActive: merged.meteringActive,
      referenceDropHovered: merged.referenceDropHovered,
      chainSwitchingReady: merged.chainSwitchingReady,
    };
    for (const receiver of this.receivers.values())
      receiver.offerFrame(frame);
    for (const listener of Array.from(this.listeners))
      listener(this.state, frame);
  }

  dispose() {
    this.win.removeEventListener("t2:host-frame", this.handler);
    for (const receiver of this.receivers.values())
      receiver.dispose();
    this.receivers.clear();
  }
}

/** The page's model of "common/Parameters.json" as "getParameters" answers it. */
export class ParameterTable {
  constructor(document, scaleOf) {
    const table = document && typeof document === "object" && document.parameters && typeof document.parameters === "object"
      ? document.parameters : {};
    // In the byte order of the ids, as native code writes the table, whatever order it came in.
    this.entries = Object.keys(table).sort((a, b) => (a < b ? -1 : a > b ? 1 : 0))
      .filter((id) => table[id] && typeof table[id] === "object")
      .map((id) => ({ id, entry: table[id], scale: scaleOf(table[id]) }));
    this.byId = new Map(this.entries.map((p) => [p.id, p]));
    this.dynamicStateControls = Array.isArray(document && document.dynamicStateControls) ? document.dynamicStateControls : [];
  }

  /** The first edition's parameters ("ts1_") show in legacy mode, the others otherwise. */
  static isLegacy(id) {
    return id.startsWith("ts1_");
  }
}

// --- Telemetry frames -------------------------------------------------------------------------

/** The largest "telemetry" payload the page takes, in bytes. */
export const maxTelemetryPayloadBytes = 16384;

/** The arrays a "telemetry" frame may carry: the most values each holds, and whether it must
    hold exactly that many. */
export const telemetryArrays = Object.freeze(new Map([
  ["stereoLeft", { maximum: 64, exact: false }],
  ["stereoRight", { maximum: 64, exact: false }],
  ["tonalResponseDb", { maximum: 512, exact: true }],
  ["tonalResponsePhaseY", { maximum: 512, exact: true }],
  ["inputSpectrumDb", { maximum: 512, exact: true }],
  ["outputSpectrumDb", { maximum: 512, exact: true }],
  ["referenceSpectrumDb", { maximum: 512, exact: true }],
  ["referencePluginSpectrumDb", { maximum: 512, exact: true }],
  ["saturationResponseDb", { maximum: 512, exact: true }],
]));

/** The texts with which a "telemetry" frame is refused. */
export const telemetryErrors = Object.freeze({
  invalidPacket: "Invalid TS2 telemetry packet",
  unknownArray: "Unknown telemetry array",
  invalidBounds: "Invalid telemetry array bounds",
  nonfiniteArray: "Nonfinite telemetry array",
  unclaimedBytes: "Unclaimed telemetry bytes",
});

const isPlainObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);

/** Checks a "telemetry" frame: its metadata {"version", "fields", "frame"}, its payload bytes
    (a Uint8Array) and the byte length its descriptor announced. Answers "" when the page takes
    it, else the text of the first rule it breaks:
    1. "version" is 1, "fields" and "frame" are objects, the announced length is the payload's and
       the payload holds at most 16384 bytes;
    2. every member of "fields" names one of the nine arrays and is a two-element array;
    3. taken in increasing offset order (an empty array before the one that starts where it
       does), offsets and counts are integers, each array starts where the previous one ended
       (the first at 0), the count lies within the array's limit and the array inside the
       payload;
    4. every value is finite;
    5. the arrays cover the whole payload. */
export function checkTelemetryFrame(metadata, bytes, announcedByteLength) {
  if (!isPlainObject(metadata) || typeof metadata.version !== "number" || metadata.version !== 1
      || !isPlainObject(metadata.fields) || !isPlainObject(metadata.frame)
      || !(bytes instanceof Uint8Array) || announcedByteLength !== bytes.length || bytes.length > maxTelemetryPayloadBytes)
    return telemetryErrors.invalidPacket;

  const keyOf = (v) => (typeof v === "number" && !Number.isNaN(v) ? v : -Infinity);
  const entries = [];
  for (const [name, value] of Object.entries(metadata.fields)) {
    if (!telemetryArrays.has(name) || !Array.isArray(value) || value.length !== 2)
      return telemetryErrors.unknownArray;
    entries.push({ name, value, offsetKey: keyOf(value[0]), countKey: keyOf(value[1]) });
  }
  // Among equal offsets the shorter array comes first (an empty array shares its offset with the
  // one after it), whatever order the members came in.
  entries.sort((a, b) => (a.offsetKey !== b.offsetKey ? (a.offsetKey < b.offsetKey ? -1 : 1)
    : a.countKey < b.countKey ? -1 : a.countKey > b.countKey ? 1 : 0));

  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  let expected = 0;
  for (const { name, value } of entries) {
    const kind = telemetryArrays.get(name);
    const [offset, count] = value;
    if (!Number.isInteger(offset) || !Number.isInteger(count) || offset !== expected || count < 0 || count > kind.maximum
        || (kind.exact && count !== kind.maximum) || offset + 4 * count > bytes.length)
      return telemetryErrors.invalidBounds;
    for (let i = 0; i < count; ++i)
      if (!Number.isFinite(view.getFloat32(offset + 4 * i, true)))
        return telemetryErrors.nonfiniteArray;
    expected = offset + 4 * count;
  }
  if (expected !== bytes.length)
    return telemetryErrors.unclaimedBytes;
  return "";
}

/** The arrays of an accepted frame as Float32Arrays of their own, by name. */
export function readTelemetryArrays(metadata, bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const arrays = {};
  for (const [name, [offset, count]] of Object.entries(metadata.fields)) {
    const values = new Float32Array(count);
    for (let i = 0; i < count; ++i)
      values[i] = view.getFloat32(offset + 4 * i, true);
    arrays[name] = values;
  }
  return arrays;
}

/** The consumer of the "telemetry" channel. An accepted frame's "frame" members and arrays are
    merged into window.stateFromHost and "t2:host-frame" is dispatched with them (which is how a
    "gainReduction" descriptor among them reaches its receiver). A refused frame is dropped and
    reported through "frontendLog" with the kind "telemetry"; its receiver still acknowledges it.
    options: { win, log(kind, payload) }. Main thread of the page. */
export class TelemetryConsumer {
  constructor(options) {
    this.win = options.win;
    this.log = options.log || (() => {});
    this.accepted = 0;
    this.refused = 0;
  }

  /** The receiver's consumer: (bytes, descriptor); answers whether the frame was taken. */
  consume(bytes, descriptor) {
    const metadata = descriptor ? descriptor.metadata : undefined;
    const error = checkTelemetryFrame(metadata, bytes, descriptor ? descriptor.byteLength : undefined);
    if (error !== "") {
      ++this.refused;
      this.log("telemetry", { message: error, revision: descriptor ? descriptor.revision : null });
      return false;
    }
    ++this.accepted;
    const frame = Object.assign({}, metadata.frame, readTelemetryArrays(metadata, bytes));
    const state = this.win.stateFromHost && typeof this.win.stateFromHost === "object" ? this.win.stateFromHost : {};
    this.win.stateFromHost = Object.assign(state, frame);
    const Event_ = this.win.CustomEvent || globalThis.CustomEvent;
    this.win.dispatchEvent(new Event_("t2:host-frame", { detail: frame }));
    return true;
  }
}

// --- Gain-reduction frames --------------------------------------------------------------------

const integerMember = (m, key) => (Number.isInteger(m[key]) ? m[key] : undefined);
const finiteMember = (m, key) => (typeof m[key] === "number" && Number.isFinite(m[key]) ? m[key] : undefined);

/** The page's rules for "gainReduction" frames, with what they remember: the epoch of the last
    accepted frame and the last clear token the page sent. */
export class GainReductionAcceptance {
  constructor() {
    this.clearToken = 0;
    this.accepted = false;
    this.lastEpoch = 0;
  }

  sendClearToken(token) {
    this.clearToken = token;
  }

  /** "" when the frame is to be drawn (its epoch is then remembered), else why not. */
  check(metadata, payloadBytes) {
    if (!isPlainObject(metadata))
      return "metadata is not an object";
    const version = integerMember(metadata, "version");
    if (version !== 1 && version !== 2)
      return "version is not 1 or 2";
    const count = integerMember(metadata, "count");
    if (count === undefined || count < 2 || count > 4096)
      return "count is not an integer from 2 to 4096";
    const gapCount = integerMember(metadata, "gapCount");
    if (gapCount === undefined || gapCount < 0)
      return "gapCount is not a non-negative integer";
    const pairs = version === 2 ? 2 * count : 0;
    if (payloadBytes !== 4 * (4 * count + gapCount + pairs))
      return "the payload size does not match count and gapCount";
    const epoch = finiteMember(metadata, "epoch");
    if (epoch === undefined)
      return "epoch is not a number";
    if (this.accepted && epoch < this.lastEpoch)
      return "epoch is below the last accepted frame's";
    if (this.clearToken !== 0 && integerMember(metadata, "clearToken") !== this.clearToken)
      return "clearToken does not echo the page's";
    if (finiteMember(metadata, "xStart") === undefined)
      return "xStart is not finite";
    for (const key of ["xStep", "gainRangeDb", "seconds", "sampleRate"]) {
      const v = finiteMember(metadata, key);
      if (v === undefined || !(v > 0))
        return key + " is not finite and above 0";
    }
    const endSample = integerMember(metadata, "endSample");
    if (endSample === undefined || endSample < 0)
      return "endSample is not a non-negative integer";
    this.accepted = true;
    this.lastEpoch = epoch;
    return "";
  }
}

/** One accepted "gainReduction" frame, read: its metadata and its columns, gaps and pairs. */
export function readGainReductionFrame(metadata, bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const count = metadata.count;
  const read = (start, n) => {
    const values = new Float32Array(n);
    for (let i = 0; i < n; ++i)
      values[i] = view.getFloat32(4 * (start + i), true);
    return values;
  };
  return {
    metadata,
    columns: read(0, 4 * count),
    gaps: read(4 * count, metadata.gapCount),
    pairs: metadata.version === 2 ? read(4 * count + metadata.gapCount, 2 * count) : new Float32Array(0),
  };
}

/** The consumer of the "gainReduction" channel: frames that break the rules are ignored
    silently; an accepted one goes to `onFrame(read frame)`. The page's clears go through
    `clear()`, which answers the rising token to send with "clearGainReduction". */
export class GainReductionConsumer {
  constructor(options) {
    this.acceptance = new GainReductionAcceptance();
    this.onFrame = (options && options.onFrame) || (() => {});
    this.lastToken = 0;
    this.last = null;
  }

  clear() {
    this.lastToken += 1;
    this.acceptance.sendClearToken(this.lastToken);
    this.last = null;
    return this.lastToken;
  }

  consume(bytes, descriptor) {
    const metadata = descriptor ? descriptor.metadata : undefined;
    if (this.acceptance.check(metadata, bytes.length) !== "")
      return false;
    this.last = readGainReductionFrame(metadata, bytes);
    this.onFrame(this.last);
    return true;
  }
}
