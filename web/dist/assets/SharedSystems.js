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
