// The page's entry: start-up and wiring of the bridge, the host frames and the views.
import {
  BridgeClient, HostFrameReader, BinaryFrameReceiver, installErrorReporting, describeError, TelemetryConsumer, GainReductionConsumer,
} from "./SharedSystems.js";
import { scaleOf } from "./colorToUniform.js";
import { Controls, Header, PresetBrowser, MeteringPanel } from "./browserAll.js";
import { drawPanelBackground } from "./webworkerAll.js";

/** How often "renderingStarted" is sent again until native code acknowledges it, and how often. */
const renderingResendMs = 1000;
const renderingResendLimit = 3;

const diagnostics = window.__T2_WEB_DIAGNOSTICS__ === true;
const showSteps = window.__T2_DELAY_WEB_STARTUP__ === true;
const started = performance.now();
const overlay = document.getElementById("overlay");
const app = document.getElementById("app");

let bridge = null;

/** A start-up step: to "frontendLog" with diagnostics on, and onto #overlay with the delay flag. */
const startupMarks = [];
window.__t2StartupMarks = startupMarks;

function mark(step) {
  startupMarks.push([step, Math.round(performance.now())]);
  if (diagnostics && bridge !== null)
    bridge.log("diagnostics", { mark: step, ms: Math.round(performance.now() - started) });
  if (showSteps && overlay !== null) {
    const line = document.createElement("div");
    line.className = "startup-step";
    line.textContent = step;
    overlay.appendChild(line);
  }
}

function nextFrame() {
  return new Promise((resolve) => requestAnimationFrame(() => resolve()));
}

class Page {
  constructor(bridgeClient) {
    this.bridge = bridgeClient;
    this.scaleOf = scaleOf;
    this.controls = null;
    this.pendingDynamicState = null;
    this.renderingAcknowledged = false;
    this.helpLine = null;
    this.metering = null;
    this.gainReduction = new GainReductionConsumer({ onFrame: (frame) => this.metering && this.metering.setGainReductionFrame(frame) });
    this.telemetry = new TelemetryConsumer({ win: window, log: (kind, payload) => this.bridge.log(kind, payload) });
  }

  /** A dynamic-state value as the controls show it (undefined before they exist). */
  dynamicValue(key) {
    if (this.controls === null)
      return this.pendingDynamicState !== null ? this.pendingDynamicState[key] : undefined;
    const view = this.controls.dynamicViews.get(key);
    return this.controls.dynamicValue(view ? view.control : { id: key });
  }

  dynamicStateChanged(key, value) {
    if (this.metering === null)
      return;
    if (key === "metering_mode")
      this.metering.setMode(value);
    else
      this.metering.update();
  }

  parameterEntry(id) {
    return this.controls !== null ? this.controls.table.byId.get(id) || null : null;
  }

  setKeyboardCapture(capture) {
    this.setDynamicState("keyboard_capture", Boolean(capture));
  }

  setDynamicState(key, value) {
    this.bridge.send("dynamicState", { key, value });
  }

  watchFocus(input) {
    input.addEventListener("focus", () => this.setKeyboardCapture(true));
    input.addEventListener("blur", () => this.setKeyboardCapture(false));
  }

  showHelp(text) {
    if (this.helpLine !== null)
      this.helpLine.textContent = text || "";
  }

  copySnapshot(source, destination) {
    this.bridge.query("copySnapshot", { source, destination }).catch((error) => this.bridge.log("error", describeError(error)));
  }

  togglePresetBrowser() {
    this.setPresetBrowserOpen(!this.presetBrowser.open);
  }

  setPresetBrowserOpen(open) {
    if (this.presetBrowser.open === open)
      return;
    this.presetBrowser.setOpen(open);
    this.setDynamicState("preset_browser_open", open);
  }

  presetLoaded(preset) {
    this.header.presets.textContent = "Presets: " + String(preset.name || preset.key);
  }

  showLicences() {
    this.licences.hidden = false;
  }

  async openMaterialStudio() {
    const panel = this.materialStudio;
    panel.hidden = false;
    panel.textContent = "";
    let capability = null;
    try {
      capability = await this.bridge.query("getMaterialStudioCapability");
    } catch (error) {
      capability = null;
    }
    if (!capability || capability.enabled !== true) {
      const text = document.createElement("div");
      text.className = "material-studio-unavailable";
      text.textContent = "The theme editor is unavailable.";
      panel.appendChild(text);
      panel.appendChild(this.closeButton(panel));
      return;
    }
    const style = document.createElement("link");
    style.rel = "stylesheet";
    style.href = "./assets/MaterialStudio.css";
    document.head.appendChild(style);
    const module = await import("./MaterialStudio.js");
    module.mount(panel, { bridge: this.bridge, close: () => { panel.hidden = true; } });
  }

  closeButton(panel) {
    const close = document.createElement("button");
    close.type = "button";
    close.className = "modal-close";
    close.textContent = "Close";
    close.addEventListener("click", () => { panel.hidden = true; });
    return close;
  }

  /** The frame, header, preset browser and modal panels; the controls follow "getParameters". */
  buildShell() {
    this.frame = document.createElement("div");
    this.frame.className = "frame";
    app.appendChild(this.frame);
    this.header = new Header(this.frame, this);

    this.body = document.createElement("div");
    this.body.className = "body";
    this.background = document.createElement("canvas");
    this.background.className = "panel-background";
    this.body.appendChild(this.background);
    this.frame.appendChild(this.body);
    this.metering = new MeteringPanel(this.body, this);

    this.helpLine = document.createElement("div");
    this.helpLine.className = "help-line";
    this.frame.appendChild(this.helpLine);

    this.presetBrowser = new PresetBrowser(this.frame, this);

    this.licences = document.createElement("div");
    this.licences.className = "modal licences-panel";
    this.licences.hidden = true;
    const frame = document.createElement("iframe");
    frame.src = "./licenses.html";
    frame.title = "Licences";
    this.licences.append(frame, this.closeButton(this.licences));
    this.frame.appendChild(this.licences);

    this.materialStudio = document.createElement("div");
    this.materialStudio.className = "modal material-studio-panel";
    this.materialStudio.hidden = true;
    this.frame.appendChild(this.materialStudio);

    const texture = new Image();
    texture.src = "./assets/black-base-color.png";
    const paint = () => {
      this.background.width = Math.max(1, this.body.clientWidth);
      this.background.height = Math.max(1, this.body.clientHeight);
      drawPanelBackground(this.background, texture);
    };
    texture.addEventListener("load", paint);
    window.addEventListener("resize", paint);
    this.paintBackground = paint;
  }

  buildControls(document_) {
    this.controls = new Controls(this.body, document_, this);
    if (this.pendingDynamicState !== null)
      this.controls.applyDynamicState(this.pendingDynamicState);
    if (this.lastHostState)
      this.applyHostState(this.lastHostState);
    this.paintBackground();
  }

  applyGui(gui) {
    if (!gui || typeof gui !== "object")
      return;
    const state = gui.dynamic_state && typeof gui.dynamic_state === "object" ? gui.dynamic_state : null;
    if (state === null)
      return;
    this.pendingDynamicState = Object.assign(this.pendingDynamicState || {}, state);
    if (this.controls !== null)
      this.controls.applyDynamicState(state);
    if (typeof state.preset_browser_open === "boolean" && state.preset_browser_open !== this.presetBrowser.open)
      this.presetBrowser.setOpen(state.preset_browser_open);
    if (typeof state.show_save_preset === "boolean" && this.presetBrowser.open && state.show_save_preset === this.presetBrowser.form.hidden)
      this.presetBrowser.form.hidden = !state.show_save_preset;
  }

  applyHostState(state) {
    this.lastHostState = state;
    if (this.controls === null)
      return;
    this.controls.applyValues(state.paramValues);
    this.controls.setChainSwitchingReady(state.chainSwitchingReady === true);
  }

  registerListeners(reader) {
    const b = this.bridge;
    b.on("gui", (gui) => this.applyGui(gui));
    b.on("prefs", (prefs) => this.header.applyPrefs(prefs));
    b.on("productInfo", (info) => this.header.applyProductInfo(info));
    b.on("pluginInfo", (info) => this.header.applyPluginInfo(info));
    b.on("acknowledgeRenderingStarted", () => { this.renderingAcknowledged = true; });
    b.on("presetsUpdated", () => {
      if (this.presetBrowser.open)
        this.presetBrowser.reload();
    });
    b.on("closePresetBrowser", () => this.setPresetBrowserOpen(false));
    reader.subscribe((state) => this.applyHostState(state));
  }

  /** After the first layout's frame has been painted: a task posted from its animation frame
      runs once that frame's rendering (the paint included) is done. A second animation frame
      would say the same, but the web view gives a parked page its later frames only about once
      a second, which the start-up watchdog cannot wait for. */
  async waitForFirstFrames() {
    void document.body.offsetHeight;
    await nextFrame();
    mark("frame");
    await new Promise((resolve) => setTimeout(resolve, 0));
  }

  /** "renderingStarted", sent again every second until it is acknowledged, three times at most. */
  announceRendering() {
    this.bridge.send("renderingStarted");
    mark("renderingStarted");
    if (overlay !== null && showSteps)
      overlay.textContent = "";
    let resent = 0;
    const timer = setInterval(() => {
      if (this.renderingAcknowledged || resent >= renderingResendLimit) {
        clearInterval(timer);
        return;
      }
      ++resent;
      this.bridge.send("renderingStarted");
    }, renderingResendMs);
  }
}

async function start() {
  bridge = new BridgeClient(window);
  installErrorReporting(window, bridge);
  mark("bridge");
  const page = new Page(bridge);
  window.__t2Page = page;
  page.buildShell();

  const reader = new HostFrameReader(window);
  const consumers = {
    telemetry: (bytes, descriptor) => page.telemetry.consume(bytes, descriptor),
    gainReduction: (bytes, descriptor) => page.gainReduction.consume(bytes, descriptor),
  };
  for (const channel of ["telemetry", "gainReduction"]) {
    reader.addReceiver(new BinaryFrameReceiver({
      channel,
      fetch: (url, init) => fetch(url, init),
      sendCommand: (request) => bridge.send(request.action, request),
      consumer: consumers[channel],
    }));
  }
  page.registerListeners(reader);
  mark("listeners");

  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape" && page.presetBrowser.open)
      page.setPresetBrowserOpen(false);
  });
  const sendVisibility = () => bridge.send("setEditorVisibility", { visible: document.visibilityState !== "hidden" });
  document.addEventListener("visibilitychange", sendVisibility);

  bridge.send("stateReset");
  mark("stateReset");
  const parameters = bridge.query("getParameters");
  // The shell is laid out already: native code hears of its first painted frame while the
  // table comes and the controls are built.
  page.waitForFirstFrames().then(() => page.announceRendering());
  const table = await parameters;
  if (!table || typeof table !== "object")
    throw new Error("The parameter table is missing.");
  mark("getParameters");
  page.buildControls(table);
  mark("controls");
  sendVisibility();
}

start().catch((error) => {
  if (bridge !== null)
    bridge.log("error", describeError(error));
  if (app !== null) {
    const text = document.createElement("div");
    text.className = "startup-error";
    text.textContent = "The interface could not start: " + describeError(error).message;
    app.appendChild(text);
  }
});
