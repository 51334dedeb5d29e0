// The page's DOM: the parameter controls built from "common/Parameters.json", the dynamic-state
// controls, the header, the preset browser, and the metering panel with its views (the
// reference panel among them).
import { palette, formatValue, readoutText } from "./colorToUniform.js";
import {
  drawKnob, drawMeters, drawScope, drawSpectra, drawTonalResponse, drawGainReduction, drawReferenceOverview, meterLayout,
} from "./webworkerAll.js";
import { ParameterTable } from "./SharedSystems.js";

/** Pixels of vertical drag that move a knob over its whole range (ten times more with Shift). */
export const knobDragPixels = 200;

/** Ids whose controls only work while every chain is ready (the engine and the DC filter). */
const chainSwitchingParameters = new Set(["legacy_mode", "dc_filter"]);
/** Dynamic-state controls that only work while every chain is ready (the oversampling). */
const chainSwitchingDynamicControls = new Set(["legacy_oversampling_factor", "normal_saturation_oversampling_factor"]);
/** Controls that show in both editions. */
const sharedParameters = new Set(["legacy_mode", "snapshot_mode"]);

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className)
    node.className = className;
  if (text !== undefined)
    node.textContent = text;
  return node;
}

function displayName(entry, id) {
  const name = typeof entry.name === "string" && entry.name.length > 0 ? entry.name : id;
  return name.startsWith("ts1_") ? name.slice(4) : name;
}

/** The parameter and dynamic-state controls. `app` gives { bridge, setKeyboardCapture(bool),
    showHelp(text) }. */
export class Controls {
  constructor(container, document, app) {
    this.app = app;
    this.bridge = app.bridge;
    this.table = new ParameterTable(document, app.scaleOf);
    this.values = new Map();
    this.views = new Map();
    this.dynamicViews = new Map();
    this.dynamicState = {};
    this.chainSwitchingReady = false;
    this.texts = new Map();
    this.dragging = null;
    this.pendingTexts = new Set();

    this.root = element("div", "controls");
    this.normalSection = element("section", "edition edition-normal");
    this.legacySection = element("section", "edition edition-legacy");
    this.sharedRow = element("div", "shared-row");
    this.dynamicSection = element("section", "dynamic-controls");
    this.dynamicSection.appendChild(element("h2", "section-title", "Display"));

    const groups = new Map();
    const groupOf = (section, kind) => {
      const key = section.className + kind;
      if (!groups.has(key)) {
        const group = element("div", "group group-" + kind);
        section.appendChild(group);
        groups.set(key, group);
      }
      return groups.get(key);
    };
    for (const kind of ["knob", "choice", "toggle"]) {
      groupOf(this.normalSection, kind);
      groupOf(this.legacySection, kind);
    }

    for (const p of this.table.entries) {
      const view = this.buildParameter(p);
      this.views.set(p.id, view);
      this.values.set(p.id, p.scale.toNormalised(defaultOf(p.entry)));
      if (sharedParameters.has(p.id))
        this.sharedRow.appendChild(view.node);
      else {
        const section = ParameterTable.isLegacy(p.id) ? this.legacySection : this.normalSection;
        const kind = p.entry.type === "FLOAT" ? "knob" : p.entry.type === "CHOICE" ? "choice" : "toggle";
        groupOf(section, kind).appendChild(view.node);
      }
    }
    for (const control of this.table.dynamicStateControls) {
      if (!control || typeof control.id !== "string")
        continue;
      const view = this.buildDynamicControl(control);
      this.dynamicViews.set(control.id, view);
      this.dynamicSection.appendChild(view.node);
    }

    const snapshot = this.views.get("snapshot_mode");
    if (snapshot !== undefined)
      this.sharedRow.prepend(snapshot.node);
    const main = element("div", "parameters");
    main.append(this.sharedRow, this.normalSection, this.legacySection);
    this.root.append(main, this.dynamicSection);
    container.appendChild(this.root);
    for (const [id, value] of this.values)
      this.render(id, value);
    for (const id of this.dynamicViews.keys())
      this.renderDynamic(id);
    this.applyEdition();
    this.applyChainSwitching();
  }

  // --- Building ---------------------------------------------------------------------------

  buildParameter(p) {
    const node = element("div", "control");
    node.dataset.param = p.id;
    node.dataset.type = p.entry.type;
    if (typeof p.entry.help === "string") {
      node.title = p.entry.help;
      node.addEventListener("mouseenter", () => this.app.showHelp(p.entry.help));
      node.addEventListener("mouseleave", () => this.app.showHelp(""));
    }
    const label = element("div", "control-label", p.id === "legacy_mode" ? "Version" : displayName(p.entry, p.id));
    if (p.entry.type === "FLOAT")
      return this.buildKnob(p, node, label);
    if (p.entry.type === "CHOICE")
      return this.buildChoice(p, node, label);
    return this.buildToggle(p, node, label);
  }

  buildKnob(p, node, label) {
    node.classList.add("knob");
    const canvas = element("canvas", "knob-canvas");
    canvas.width = 44;
    canvas.height = 44;
    const value = element("div", "control-value");
    const entry = element("input", "control-entry");
    entry.type = "text";
    entry.hidden = true;
    entry.setAttribute("aria-label", displayName(p.entry, p.id));
    node.append(canvas, label, value, entry);

    let drag = null;
    canvas.addEventListener("pointerdown", (event) => {
      if (event.button !== 0)
        return;
      event.preventDefault();
      try {
        canvas.setPointerCapture(event.pointerId);
      } catch (error) {
        // Synthetic pointers may not be capturable; the drag works without.
      }
      // The gesture opens with the first change, so that a click or a double click that moves
      // nothing records no undo step.
      drag = { y: event.clientY, start: this.values.get(p.id), pointer: event.pointerId, begun: false };
      this.dragging = p.id;
    });
    canvas.addEventListener("pointermove", (event) => {
      if (drag === null)
        return;
      const pixels = knobDragPixels * (event.shiftKey ? 10 : 1);
      const v = Math.min(1, Math.max(0, drag.start + (drag.y - event.clientY) / pixels));
      if (v === this.values.get(p.id))
        return;
      if (!drag.begun) {
        drag.begun = true;
        this.bridge.send("paramBeginGesture", { id: p.id });
      }
      this.values.set(p.id, v);
      this.render(p.id, v);
      this.bridge.send("paramChange", { id: p.id, val: v });
    });
    const end = () => {
      if (drag === null)
        return;
      const begun = drag.begun;
      drag = null;
      this.dragging = null;
      if (begun) {
        this.bridge.send("paramEndGesture", { id: p.id });
        this.refreshText(p.id);
      }
    };
    canvas.addEventListener("pointerup", end);
    canvas.addEventListener("pointercancel", end);
    canvas.addEventListener("lostpointercapture", end);
    canvas.addEventListener("dblclick", (event) => {
      event.preventDefault();
      this.bridge.send("setParamToDefault", { id: p.id });
      const d = p.scale.toNormalised(defaultOf(p.entry));
      this.values.set(p.id, d);
      this.render(p.id, d);
      this.refreshText(p.id);
    });

    value.addEventListener("click", () => {
      const decimals = Number.isInteger(p.entry.inputDecimals) ? p.entry.inputDecimals : 1;
      entry.value = p.scale.fromNormalised(this.values.get(p.id)).toFixed(decimals);
      entry.hidden = false;
      value.hidden = true;
      entry.focus();
      entry.select();
    });
    entry.addEventListener("keydown", (event) => {
      if (event.key === "Enter") {
        this.applyTypedValue(p, entry.value);
        entry.blur();
      } else if (event.key === "Escape") {
        entry.blur();
      }
      event.stopPropagation();
    });
    entry.addEventListener("blur", () => {
      entry.hidden = true;
      value.hidden = false;
    });
    this.watchFocus(entry);
    return { node, canvas, value, entry, kind: "knob" };
  }

  /** A typed value: rounded to the entry's decimals, kept in range and sent as one change. */
  applyTypedValue(p, text) {
    const decimals = Number.isInteger(p.entry.inputDecimals) ? p.entry.inputDecimals : 1;
    const number = parseFloat(String(text).replace(",", "."));
    if (!Number.isFinite(number))
      return;
    const rounded = Number(number.toFixed(decimals));
    const v = p.scale.toNormalised(rounded);
    this.values.set(p.id, v);
    this.render(p.id, v);
    this.bridge.send("paramChange", { id: p.id, val: v });
    this.refreshText(p.id);
  }

  buildChoice(p, node, label) {
    node.classList.add("choice");
    const segments = element("div", "segments");
    const choices = Array.isArray(p.entry.choices) ? p.entry.choices : [];
    const buttons = choices.map((choice, index) => {
      const button = element("button", "segment", String(choice));
      button.type = "button";
      button.dataset.index = String(index);
      button.addEventListener("click", () => {
        const v = p.scale.toNormalised(index);
        this.values.set(p.id, v);
        this.render(p.id, v);
        this.bridge.send("paramChange", { id: p.id, val: v });
      });
      if (p.id === "snapshot_mode") {
        button.draggable = true;
        button.addEventListener("dragstart", (event) => {
          event.dataTransfer.setData("text/x-t2-snapshot", String(index));
          event.dataTransfer.effectAllowed = "copy";
        });
        button.addEventListener("dragover", (event) => {
          if (Array.from(event.dataTransfer.types).includes("text/x-t2-snapshot"))
            event.preventDefault();
        });
        button.addEventListener("drop", (event) => {
          event.preventDefault();
          const source = Number(event.dataTransfer.getData("text/x-t2-snapshot"));
          if (Number.isInteger(source) && source !== index)
            this.app.copySnapshot(source, index);
        });
      }
      segments.appendChild(button);
      return button;
    });
    node.append(label, segments);
    return { node, buttons, kind: "choice" };
  }

  buildToggle(p, node, label) {
    node.classList.add("toggle");
    const button = element("button", "toggle-button");
    button.type = "button";
    button.appendChild(label);
    button.addEventListener("click", () => {
      const v = this.values.get(p.id) >= 0.5 ? 0 : 1;
      this.values.set(p.id, v);
      this.render(p.id, v);
      this.bridge.send("paramChange", { id: p.id, val: v });
    });
    node.appendChild(button);
    return { node, button, kind: "toggle" };
  }

  buildDynamicControl(control) {
    const node = element("div", "dynamic-control");
    node.dataset.dynamic = control.id;
    node.appendChild(element("div", "control-label", String(control.name || control.id)));
    const set = (value) => {
      this.dynamicState[control.id] = value;
      this.renderDynamic(control.id);
      this.bridge.send("dynamicState", { key: control.id, value });
    };
    let view;
    if (Array.isArray(control.options)) {
      const segments = element("div", "segments");
      const buttons = control.options.map((option) => {
        const button = element("button", "segment", String(option.label));
        button.type = "button";
        button.dataset.value = String(option.value);
        button.addEventListener("click", () => set(option.value));
        segments.appendChild(button);
        return button;
      });
      node.appendChild(segments);
      view = { node, buttons, control, kind: "options" };
    } else if (control.valueType === "float") {
      const slider = element("input", "dynamic-slider");
      slider.type = "range";
      slider.min = String(control.min);
      slider.max = String(control.max);
      slider.step = "0.05";
      slider.addEventListener("change", () => set(Number(slider.value)));
      node.appendChild(slider);
      view = { node, slider, control, kind: "slider" };
    } else {
      const button = element("button", "toggle-button", "On");
      button.type = "button";
      button.addEventListener("click", () => set(this.dynamicValue(control) >= 1 ? Number(control.min) : Number(control.max)));
      node.appendChild(button);
      view = { node, button, control, kind: "toggle" };
    }
    this.dynamicState[control.id] = control.default;
    return view;
  }

  watchFocus(input) {
    this.app.watchFocus(input);
  }

  // --- State ------------------------------------------------------------------------------

  dynamicValue(control) {
    const value = this.dynamicState[control.id];
    return value === undefined ? control.default : value;
  }

  /** Normalised values from native code (a host frame's "paramValues"). */
  applyValues(values) {
    let editionChanged = false;
    for (const [id, raw] of Object.entries(values || {})) {
      const v = Number(raw);
      const view = this.views.get(id);
      // A knob being dragged shows the page's own value; native code's catches up behind it.
      if (view === undefined || !Number.isFinite(v) || id === this.dragging)
        continue;
      if (this.values.get(id) === v && (view.kind !== "knob" || this.texts.has(id)))
        continue;
      this.values.set(id, v);
      this.render(id, v);
      this.refreshText(id);
      if (id === "legacy_mode")
        editionChanged = true;
    }
    if (editionChanged)
      this.applyEdition();
  }

  /** The "gui" group's "dynamic_state". */
  applyDynamicState(state) {
    if (!state || typeof state !== "object")
      return;
    for (const [key, value] of Object.entries(state))
      this.dynamicState[key] = value;
    for (const id of this.dynamicViews.keys())
      this.renderDynamic(id);
  }

  setChainSwitchingReady(ready) {
    if (this.chainSwitchingReady === Boolean(ready))
      return;
    this.chainSwitchingReady = Boolean(ready);
    this.applyChainSwitching();
  }

  applyChainSwitching() {
    const off = !this.chainSwitchingReady;
    for (const id of chainSwitchingParameters) {
      const view = this.views.get(id);
      if (view === undefined)
        continue;
      view.node.classList.toggle("disabled", off);
      for (const b of view.buttons || [view.button])
        if (b)
          b.disabled = off;
    }
    for (const id of chainSwitchingDynamicControls) {
      const view = this.dynamicViews.get(id);
      if (view === undefined)
        continue;
      view.node.classList.toggle("disabled", off);
      for (const b of view.buttons || [])
        b.disabled = off;
    }
  }

  applyEdition() {
    const legacy = (this.values.get("legacy_mode") || 0) >= 0.5;
    this.legacySection.hidden = !legacy;
    this.normalSection.hidden = legacy;
  }

  /** Asks native code for a parameter's value text; one question in flight per parameter. */
  refreshText(id) {
    const view = this.views.get(id);
    if (!view || view.kind !== "knob")
      return;
    if (this.pendingTexts.has(id))
      return;
    this.pendingTexts.add(id);
    this.bridge.query("getParamValue", { id }).then((text) => {
      this.pendingTexts.delete(id);
      if (typeof text === "string") {
        this.texts.set(id, text);
        view.value.textContent = text;
      }
    }, () => {
      this.pendingTexts.delete(id);
    });
  }

  render(id, v) {
    const view = this.views.get(id);
    const p = this.table.byId.get(id);
    if (!view || !p)
      return;
    if (view.kind === "knob") {
      drawKnob(view.canvas, v);
      if (!this.texts.has(id))
        view.value.textContent = formatValue(p.entry, p.scale.fromNormalised(v));
    } else if (view.kind === "choice") {
      const index = p.scale.fromNormalised(v);
      view.buttons.forEach((b, i) => b.classList.toggle("selected", i === index));
    } else {
      view.button.classList.toggle("on", v >= 0.5);
      view.button.setAttribute("aria-pressed", v >= 0.5 ? "true" : "false");
    }
  }

  renderDynamic(id) {
    const view = this.dynamicViews.get(id);
    if (!view)
      return;
    const value = this.dynamicValue(view.control);
    if (view.kind === "options")
      view.buttons.forEach((b) => b.classList.toggle("selected", Number(b.dataset.value) === Number(value)));
    else if (view.kind === "slider")
      view.slider.value = String(value);
    else
      view.button.classList.toggle("on", Number(value) >= 1);
    if (typeof this.app.dynamicStateChanged === "function")
      this.app.dynamicStateChanged(id, value);
  }
}

function defaultOf(entry) {
  const d = entry.default;
  if (typeof d === "number")
    return d;
  if (typeof d === "boolean")
    return d ? 1 : 0;
  const n = parseFloat(d);
  return Number.isFinite(n) ? n : 0;
}

// --- Header --------------------------------------------------------------------------------

/** The header: undo and redo, presets, guide, update, version, preferences, licences. */
export class Header {
  constructor(container, app) {
    this.app = app;
    const bridge = app.bridge;
    this.root = element("header", "header");
    const button = (text, className, onClick) => {
      const b = element("button", "header-button " + className, text);
      b.type = "button";
      b.addEventListener("click", onClick);
      return b;
    };
    this.logo = element("img", "logo");
    this.logo.src = "./img/Tessel2Logo.svg";
    this.logo.alt = "Tessel 2";
    this.undo = button("Undo", "undo", () => bridge.send("undo"));
    this.redo = button("Redo", "redo", () => bridge.send("redo"));
    this.presets = button("Presets", "presets", () => app.togglePresetBrowser());
    this.guide = button("Guide", "guide", () => bridge.send("showUserGuide"));
    this.update = button("", "update", () => {
      if (this.productInfo && this.productInfo.has_updates && !this.productInfo.downloading)
        bridge.send("downloadUpdate");
    });
    this.status = element("span", "update-status");
    this.version = element("span", "version");
    this.prefsButton = button("Prefs", "prefs", () => this.togglePrefs());
    this.licences = button("Licences", "licences", () => app.showLicences());
    this.theme = button("Theme", "theme", () => app.openMaterialStudio());
    const spacer = element("div", "spacer");
    this.root.append(this.logo, this.undo, this.redo, this.presets, spacer, this.status, this.update,
      this.version, this.theme, this.guide, this.prefsButton, this.licences);
    this.update.hidden = true;

    this.prefs = element("div", "prefs-panel");
    this.prefs.hidden = true;
    this.prefInputs = {};
    for (const [key, text] of [["meter_targeting", "Meter targeting"], ["less_metering", "Less metering"], ["meter_measurement", "Meter measurement"]]) {
      const row = element("label", "prefs-row");
      row.appendChild(element("span", "", text));
      const input = element("input", "prefs-input");
      input.type = "number";
      input.step = "1";
      input.dataset.pref = key;
      app.watchFocus(input);
      row.appendChild(input);
      this.prefInputs[key] = input;
      this.prefs.appendChild(row);
    }
    const save = button("Save", "prefs-save", () => {
      const request = { checkpoint: true };
      for (const [key, input] of Object.entries(this.prefInputs))
        request[key] = Math.trunc(Number(input.value) || 0);
      bridge.send("savePrefs", request);
    });
    const saveDefault = button("Save as default", "prefs-default", () => bridge.send("savePrefsToDefault"));
    this.prefs.append(save, saveDefault);

    this.resize = element("img", "resize-handle");
    this.resize.src = "./common/img/resize-right.svg";
    this.resize.alt = "";
    this.resize.draggable = false;
    let resizing = false;
    this.resize.addEventListener("pointerdown", (event) => {
      resizing = true;
      try {
        this.resize.setPointerCapture(event.pointerId);
      } catch (error) {
        // Works without capture.
      }
      bridge.send("startResize", { x: Math.trunc(event.screenX), y: Math.trunc(event.screenY) });
    });
    this.resize.addEventListener("pointermove", (event) => {
      if (resizing)
        bridge.send("resize", { x: Math.trunc(event.screenX), y: Math.trunc(event.screenY) });
    });
    const stop = () => { resizing = false; };
    this.resize.addEventListener("pointerup", stop);
    this.resize.addEventListener("pointercancel", stop);

    container.append(this.root, this.prefs, this.resize);
  }

  togglePrefs() {
    this.prefs.hidden = !this.prefs.hidden;
  }

  applyProductInfo(info) {
    if (!info || typeof info !== "object")
      return;
    this.productInfo = info;
    this.status.textContent = typeof info.status_text === "string" ? info.status_text : "";
    this.update.hidden = !info.has_updates;
    this.update.textContent = typeof info.download_text === "string" ? info.download_text : "";
  }

  applyPluginInfo(info) {
    if (!info || typeof info !== "object")
      return;
    this.version.textContent = "v" + String(info.version || "") + (info.isBeta ? " beta" : "");
  }

  applyPrefs(prefs) {
    if (!prefs || typeof prefs !== "object")
      return;
    for (const [key, input] of Object.entries(this.prefInputs))
      if (typeof prefs[key] === "number" && document.activeElement !== input)
        input.value = String(prefs[key]);
  }
}

// --- Preset browser ------------------------------------------------------------------------

const presetErrorTexts = {
  missing: "The preset is missing.",
  unreadable: "The preset is unreadable.",
  deleteFailed: "The preset could not be deleted.",
};

/** The texts shown for a failed preset answer. */
export function presetErrorText(reason) {
  return presetErrorTexts[reason] || "The preset action failed (" + String(reason) + ").";
}

/** The preset browser: the factory and user trees, favourites, load, save, delete, the folder. */
export class PresetBrowser {
  constructor(container, app) {
    this.app = app;
    this.bridge = app.bridge;
    this.presets = [];
    this.favorites = new Set();
    this.root = element("div", "preset-browser");
    this.root.hidden = true;
    const title = element("div", "preset-title");
    title.appendChild(element("span", "", "Presets"));
    const button = (text, className, onClick) => {
      const b = element("button", "preset-button " + className, text);
      b.type = "button";
      b.addEventListener("click", onClick);
      return b;
    };
    this.saveButton = button("Save…", "preset-save-open", () => this.showSaveForm(true));
    this.folderButton = button("Folder", "preset-folder", () => this.bridge.send("showPresetFolder"));
    this.closeButton = button("Close", "preset-close", () => app.setPresetBrowserOpen(false));
    title.append(this.saveButton, this.folderButton, this.closeButton);

    this.error = element("div", "preset-error");
    this.error.hidden = true;

    this.form = element("form", "preset-save-form");
    this.form.hidden = true;
    this.nameInput = element("input", "preset-name");
    this.nameInput.type = "text";
    this.nameInput.placeholder = "Name";
    this.categoryInput = element("input", "preset-category");
    this.categoryInput.type = "text";
    this.categoryInput.placeholder = "Category";
    this.categoryInput.value = "General";
    app.watchFocus(this.nameInput);
    app.watchFocus(this.categoryInput);
    const submit = button("Save", "preset-save", () => this.save());
    const cancel = button("Cancel", "preset-save-cancel", () => this.showSaveForm(false));
    this.form.append(this.nameInput, this.categoryInput, submit, cancel);
    this.form.addEventListener("submit", (event) => {
      event.preventDefault();
      this.save();
    });

    this.list = element("div", "preset-list");
    this.root.append(title, this.error, this.form, this.list);
    container.appendChild(this.root);
  }

  get open() {
    return !this.root.hidden;
  }

  setOpen(open) {
    this.root.hidden = !open;
    if (open)
      this.reload();
    else
      this.showSaveForm(false, true);
  }

  showError(text) {
    this.error.textContent = text || "";
    this.error.hidden = !text;
  }

  /** Shows or hides the save form; `quiet` keeps native code's key as it is. */
  showSaveForm(show, quiet) {
    const changed = this.form.hidden === show;
    this.form.hidden = !show;
    if (show)
      this.nameInput.focus();
    if (changed && !quiet)
      this.app.setDynamicState("show_save_preset", show);
    else if (changed && quiet && !show)
      this.app.setDynamicState("show_save_preset", false);
  }

  async reload() {
    try {
      const [presets, favorites] = await Promise.all([
        this.bridge.query("getPresets"),
        this.bridge.query("getPresetFavorites"),
      ]);
      this.presets = Array.isArray(presets) ? presets : [];
      this.applyFavorites(favorites);
    } catch (error) {
      this.showError("The presets cannot be listed.");
    }
    this.render();
  }

  applyFavorites(answer) {
    if (answer && typeof answer === "object" && typeof answer.error === "string") {
      this.showError(answer.error);
      return;
    }
    const list = answer && Array.isArray(answer.favorites) ? answer.favorites : [];
    this.favorites = new Set(list.filter((k) => typeof k === "string"));
  }

  render() {
    this.list.textContent = "";
    for (const [factory, title] of [[true, "Factory"], [false, "User"]]) {
      const tree = element("div", "preset-tree " + (factory ? "preset-tree-factory" : "preset-tree-user"));
      tree.appendChild(element("div", "preset-tree-title", title));
      const byCategory = new Map();
      for (const preset of this.presets.filter((p) => Boolean(p.factory) === factory)) {
        const category = typeof preset.category === "string" && preset.category ? preset.category : "General";
        if (!byCategory.has(category))
          byCategory.set(category, []);
        byCategory.get(category).push(preset);
      }
      for (const [category, presets] of byCategory) {
        tree.appendChild(element("div", "preset-category-title", category));
        for (const preset of presets)
          tree.appendChild(this.row(preset));
      }
      this.list.appendChild(tree);
    }
  }

  row(preset) {
    const row = element("div", "preset-row");
    row.dataset.key = String(preset.key);
    const favorite = this.favorites.has(preset.key);
    const star = element("button", "preset-favorite" + (favorite ? " on" : ""), favorite ? "★" : "☆");
    star.type = "button";
    star.title = favorite ? "Remove from favourites" : "Add to favourites";
    star.addEventListener("click", () => this.setFavorite(preset.key, !favorite));
    const name = element("button", "preset-name-button", String(preset.name || preset.key));
    name.type = "button";
    name.addEventListener("click", () => this.load(preset));
    row.append(star, name);
    if (!preset.factory) {
      const trash = element("button", "preset-delete");
      trash.type = "button";
      trash.title = "Delete";
      const img = element("img", "");
      img.src = "./common/img/trash.svg";
      img.alt = "Delete";
      trash.appendChild(img);
      trash.addEventListener("click", () => this.remove(preset));
      row.appendChild(trash);
    }
    return row;
  }

  async load(preset) {
    const answer = await this.bridge.query("loadPreset", { key: preset.key });
    if (answer && answer.ok === true) {
      this.showError("");
      this.app.presetLoaded(preset);
    } else {
      this.showError(presetErrorText(answer && answer.error));
    }
  }

  async remove(preset) {
    const answer = await this.bridge.query("deletePreset", { key: preset.key });
    if (answer && answer.ok === true) {
      this.showError("");
      this.reload();
    } else {
      this.showError(presetErrorText(answer && answer.error));
    }
  }

  async setFavorite(key, favorite) {
    const answer = await this.bridge.query("setPresetFavorite", { key, favorite });
    this.applyFavorites(answer);
    if (!(answer && typeof answer.error === "string"))
      this.showError("");
    this.render();
  }

  save() {
    const name = this.nameInput.value.trim();
    const category = this.categoryInput.value.trim() || "General";
    if (name.length === 0) {
      this.showError("Give the preset a name.");
      return;
    }
    this.showError("");
    this.bridge.send("savePreset", { name, category });
    this.nameInput.value = "";
    this.showSaveForm(false);
  }
}


// --- Metering ------------------------------------------------------------------------------

/** The views of the dynamic state "metering_mode". */
export const meteringViews = Object.freeze({
  4: "spectrum", 5: "gain", 6: "ears", 7: "eq", 8: "full", 9: "settings", 10: "reference", 11: "image",
});

const num = (v) => (typeof v === "number" ? v : Number.NaN);

/** Full Metering's readouts: [label, member, floor] (floor -300 for loudness, else -100 in dB,
    null for plain numbers). */
const fullReadouts = [
  ["Multi low", "meterMultiLowReductionDb", null], ["Multi mid", "meterMultiMidReductionDb", null],
  ["Multi high", "meterMultiHighReductionDb", null], ["Multi delay ms", "meterMultiReductionDelayMs", null],
  ["Smooth", "meterSmoothReductionDb", null], ["Smooth delay ms", "meterSmoothReductionDelayMs", null],
  ["Body", "meterBodyReductionDb", null], ["Body delay ms", "meterBodyReductionDelayMs", null],
  ["Limiter", "meterLoudClimiterReductionDb", null], ["Limiter delay ms", "meterLoudClimiterReductionDelayMs", null],
  ["Clipper", "meterLoudPostClipperReductionDb", null], ["Clipper delay ms", "meterLoudPostClipperReductionDelayMs", null],
  ["TP limiter", "meterLoudTruePeakLimiterReductionDb", null], ["TP limiter delay ms", "meterLoudTruePeakLimiterReductionDelayMs", null],
  ["PLC cents", "plcCents", null], ["Loudness offset", "loudnessOffsetDb", null],
  ["In source RMS", "inputSourceRmsDb", -100], ["In source peak", "inputSourcePeakDb", -100],
  ["In target RMS", "inputTargetRmsDb", -100], ["In target peak", "inputTargetPeakDb", -100],
  ["Out source RMS", "outputSourceRmsDb", -100], ["Out source peak", "outputSourcePeakDb", -100],
  ["Out target RMS", "outputTargetRmsDb", -100], ["Out target peak", "outputTargetPeakDb", -100],
  ["Out source LUFS", "outputSourceLufs", -300], ["Out target LUFS", "outputTargetLufs", -300],
  ["Body curve L", "bodySmartAmtCurvePositionL", null], ["Body curve R", "bodySmartAmtCurvePositionR", null],
  ["Limiter curve L", "limiterSmartAmtCurvePositionL", null], ["Limiter curve R", "limiterSmartAmtCurvePositionR", null],
  ["Strict in peak", "strictTruePeakInputSamplePeakDb", -100], ["Strict in TP", "strictTruePeakInputTruePeakDb", -100],
  ["Strict out peak", "strictTruePeakFinalOutputSamplePeakDb", -100], ["Strict out TP", "strictTruePeakFinalOutputTruePeakDb", -100],
  ["Held out peak", "strictTruePeakLockedFinalOutputSamplePeakDb", -100], ["Held out TP", "strictTruePeakLockedFinalOutputTruePeakDb", -100],
  ["Strict GR", "strictTruePeakGainReductionDb", null], ["Residual repair", "strictTruePeakResidualRepairDb", null],
  ["Release ms", "strictTruePeakEffectiveReleaseMs", null], ["Release x", "strictTruePeakEffectiveReleaseMultiplier", null],
];

const stageReadouts = [
  ["Multi L/M/H", ["meterMultiLowReductionDb", "meterMultiMidReductionDb", "meterMultiHighReductionDb"], "meterMultiReductionDelayMs"],
  ["Smooth", ["meterSmoothReductionDb"], "meterSmoothReductionDelayMs"],
  ["Body", ["meterBodyReductionDb"], "meterBodyReductionDelayMs"],
  ["Limiter", ["meterLoudClimiterReductionDb"], "meterLoudClimiterReductionDelayMs"],
  ["Clipper", ["meterLoudPostClipperReductionDb"], "meterLoudPostClipperReductionDelayMs"],
  ["TP limiter", ["meterLoudTruePeakLimiterReductionDb"], "meterLoudTruePeakLimiterReductionDelayMs"],
];

function plain(value, digits = 1) {
  const v = num(value);
  return Number.isFinite(v) ? v.toFixed(digits) : "–";
}

function button(text, className, onClick) {
  const b = element("button", className, text);
  b.type = "button";
  b.addEventListener("click", onClick);
  return b;
}

/** The metering panel below the controls: the level meters with their readouts, the stereo
    scope, and the view that "metering_mode" chooses. It draws from window.stateFromHost after
    every host frame (once per animation frame). `app` gives { bridge, dynamicValue(key),
    parameterEntry(id), gainReduction (the gain-reduction consumer) }. Page's main thread. */
export class MeteringPanel {
  constructor(container, app) {
    this.app = app;
    this.bridge = app.bridge;
    this.state = {};
    this.mode = null;
    this.zoom = 1;
    this.gainReductionFrame = null;
    this.pending = false;
    this.drawn = 0;

    this.root = element("section", "metering");
    this.strip = element("div", "meter-strip");
    this.meterCanvas = element("canvas", "meters");
    this.readouts = element("div", "meter-readouts");
    this.readoutRows = new Map();
    for (const [key, label] of [["peak", "Peak"], ["lufsM", "LUFS M"], ["lufsS", "LUFS S"], ["lufsI", "LUFS I"], ["rms", "RMS 400"], ["marker", "RMS 4 s"]]) {
      const row = element("div", "readout-row");
      const values = [element("span", "readout-value"), element("span", "readout-value")];
      row.append(element("span", "readout-label", label), ...values);
      this.readouts.appendChild(row);
      this.readoutRows.set(key, { row, values, label: row.firstChild });
    }
    const resets = element("div", "meter-resets");
    resets.append(
      button("Reset", "meter-button reset-metering", () => this.bridge.send("resetMetering")),
      button("Reset TP", "meter-button reset-true-peak", () => this.bridge.send("resetStrictTruePeakReadout")));
    this.readouts.appendChild(resets);
    this.strip.append(this.meterCanvas, this.readouts);

    this.scope = element("div", "scope");
    this.scopeCanvas = element("canvas", "scope-canvas");
    this.scope.appendChild(this.scopeCanvas);

    this.view = element("div", "metering-view");
    this.views = new Map();
    this.buildViews();
    this.root.append(this.strip, this.scope, this.view);
    container.appendChild(this.root);

    const win = typeof window !== "undefined" ? window : null;
    if (win) {
      win.addEventListener("t2:host-frame", () => this.update());
      win.addEventListener("resize", () => {
        this.configureGainReduction();
        this.update();
      });
    }
    this.setMode(app.dynamicValue("metering_mode"));
  }

  buildViews() {
    const add = (name, node) => {
      node.classList.add("metering-pane", "pane-" + name);
      node.hidden = true;
      this.view.appendChild(node);
      this.views.set(name, node);
      return node;
    };
    this.spectrumCanvas = element("canvas", "spectrum-canvas");
    add("spectrum", element("div")).appendChild(this.spectrumCanvas);

    const gain = add("gain", element("div"));
    this.gainCanvas = element("canvas", "gain-reduction-canvas");
    const side = element("div", "gain-side");
    const zoom = element("div", "segments gain-zoom");
    this.zoomButtons = [1, 2, 4].map((z) => {
      const b = button(z + "x", "segment", () => this.setZoom(z));
      b.dataset.zoom = String(z);
      zoom.appendChild(b);
      return b;
    });
    this.clearButton = button("Clear", "meter-button gain-clear", () => this.clearGainReduction());
    this.stageList = element("div", "stage-readouts");
    side.append(zoom, this.clearButton, this.stageList);
    gain.append(this.gainCanvas, side);
    this.renderZoom();

    this.eqCanvas = element("canvas", "eq-canvas");
    add("eq", element("div")).appendChild(this.eqCanvas);

    this.imageReadouts = element("div", "image-readouts");
    add("image", element("div")).appendChild(this.imageReadouts);

    this.fullReadouts = element("div", "full-readouts");
    this.fullCells = fullReadouts.map(([label, key, floor]) => {
      const cell = element("div", "full-readout");
      const value = element("span", "readout-value");
      cell.append(element("span", "readout-label", label), value);
      this.fullReadouts.appendChild(cell);
      return { key, floor, value };
    });
    add("full", element("div")).appendChild(this.fullReadouts);

    this.reference = new ReferencePanel(add("reference", element("div")), this.app);
    add("ears", element("div", "", "Meters only"));
    add("settings", element("div", "", "The display settings are on the right."));
  }

  /** Shows the view of a "metering_mode" value; opening and closing the gain-reduction graph and
      the reference panel tells native code. */
  setMode(value) {
    const name = meteringViews[Math.round(Number(value))] || "spectrum";
    if (name === this.mode)
      return;
    const was = this.mode;
    this.mode = name;
    for (const [view, node] of this.views)
      node.hidden = view !== name;
    if (was === "gain" || name === "gain")
      this.configureGainReduction();
    if (was === "reference" || name === "reference")
      this.bridge.send("configureReference", { enabled: name === "reference" });
    this.update();
  }

  setZoom(zoom) {
    this.zoom = zoom;
    this.renderZoom();
    this.configureGainReduction();
    this.update();
  }

  renderZoom() {
    for (const b of this.zoomButtons)
      b.classList.toggle("selected", Number(b.dataset.zoom) === this.zoom);
  }

  /** "configureGainReduction": the graph's width in CSS pixels, the device pixel ratio as pixels
      per unit, the zoom, and whether the graph shows. */
  configureGainReduction() {
    if (this.mode !== "gain" && this.gainConfigured !== true)
      return;
    const enabled = this.mode === "gain";
    this.gainConfigured = enabled;
    const width = Math.max(1, Math.round(this.gainCanvas.getBoundingClientRect().width));
    const ratio = (typeof window !== "undefined" && window.devicePixelRatio) || 1;
    this.bridge.send("configureGainReduction", { width, pixelsPerUnit: ratio, zoom: this.zoom, enabled });
  }

  clearGainReduction() {
    const token = this.app.gainReduction.clear();
    this.gainReductionFrame = null;
    this.bridge.send("clearGainReduction", { clearToken: token });
    this.update();
  }

  setGainReductionFrame(frame) {
    this.gainReductionFrame = frame;
    this.update();
  }

  /** Redraws at the next animation frame. */
  update() {
    if (this.pending)
      return;
    this.pending = true;
    const run = () => {
      this.pending = false;
      this.draw();
    };
    if (typeof requestAnimationFrame === "function")
      requestAnimationFrame(run);
    else
      setTimeout(run, 0);
  }

  meterValues(s) {
    const truePeak = s.meterTruePeakEnabled === true;
    const side = (prefix) => ({
      l: num(s[truePeak ? prefix + "TruePeakLDb" : prefix + "PeakLDb"]),
      r: num(s[truePeak ? prefix + "TruePeakRDb" : prefix + "PeakRDb"]),
      hold: num(s[truePeak ? prefix + "TruePeakDb" : prefix + "PeakDb"]),
      rmsL: num(s[prefix + "Rms400LDb"]),
      rmsR: num(s[prefix + "Rms400RDb"]),
      marker: num(s[prefix + "RmsMarkerDb"]),
    });
    return { truePeak, input: side("meterInput"), output: side("meterOutput") };
  }

  /** Where the output-peak meter's bars are on the page, in CSS pixels of the viewport. */
  geometry() {
    const r = this.meterCanvas.getBoundingClientRect();
    const layout = meterLayout(r.height);
    const at = (g) => ({ left: r.left + g.left, right: r.left + g.right, width: layout.barWidth, top: r.top + layout.barTop, height: layout.barHeight });
    return { input: at(layout.groups.input), output: at(layout.groups.output) };
  }

  draw() {
    const s = (typeof window !== "undefined" && window.stateFromHost) || {};
    this.state = s;
    const m = this.meterValues(s);
    drawMeters(this.meterCanvas, m);
    const rows = this.readoutRows;
    rows.get("peak").label.textContent = m.truePeak ? "True peak" : "Peak";
    const pair = (key, a, b, floor) => {
      rows.get(key).values[0].textContent = readoutText(a, floor);
      rows.get(key).values[1].textContent = readoutText(b, floor);
    };
    pair("peak", m.input.hold, m.output.hold, -100);
    pair("lufsM", num(s.meterInputLufsM), num(s.meterOutputLufsM), -300);
    pair("lufsS", num(s.meterInputLufsS), num(s.meterOutputLufsS), -300);
    pair("lufsI", num(s.meterInputLufsI), num(s.meterOutputLufsI), -300);
    pair("rms", num(s.meterInputRms400Db), num(s.meterOutputRms400Db), -100);
    pair("marker", m.input.marker, m.output.marker, -100);

    drawScope(this.scopeCanvas, s.stereoLeft, s.stereoRight, num(s.stereoCorrelation), num(s.stereoBalance));
    const hideGrid = Number(this.app.dynamicValue("hide_grids")) >= 1;
    if (this.mode === "spectrum") {
      drawSpectra(this.spectrumCanvas, [
        { values: s.inputSpectrumDb, colour: palette.inputTrace, kind: "spectrum" },
        { values: s.outputSpectrumDb, colour: palette.outputTrace, kind: "spectrum", lineWidth: 1.5 },
        { values: s.saturationResponseActive === false ? null : s.saturationResponseDb, colour: palette.responseTrace, kind: "response" },
      ], { hideGrid });
    } else if (this.mode === "eq") {
      drawTonalResponse(this.eqCanvas, s.tonalResponseDb, s.tonalResponsePhaseY, Number(this.app.dynamicValue("eq_phase_line")) >= 1, { hideGrid });
    } else if (this.mode === "gain") {
      drawGainReduction(this.gainCanvas, this.gainReductionFrame, this.zoom);
      this.stageList.textContent = "";
      for (const [label, keys, delay] of stageReadouts)
        this.stageList.appendChild(element("div", "stage-readout",
          label + " " + keys.map((k) => plain(s[k])).join("/") + " dB @ " + plain(s[delay]) + " ms"));
    } else if (this.mode === "image") {
      this.imageReadouts.textContent = "";
      for (const [label, value] of [["Correlation", plain(s.stereoCorrelation, 2)], ["Balance", plain(s.stereoBalance, 2)],
        ["Delay", plain(s.stereoDelayMs) + " ms"], ["Active", s.stereoActive === true ? "yes" : "no"]])
        this.imageReadouts.appendChild(element("div", "readout-row", label + ": " + value));
    } else if (this.mode === "full") {
      // The limiter analysis's readouts count only while it says they are valid.
      const invalid = { plcCents: s.plcValid === false, loudnessOffsetDb: s.loudnessStressValid === false };
      for (const cell of this.fullCells)
        cell.value.textContent = invalid[cell.key] ? "–" : cell.floor === null ? plain(s[cell.key]) : readoutText(s[cell.key], cell.floor);
    } else if (this.mode === "reference") {
      this.reference.draw(s);
    }
    this.reference.applyHover(s.referenceDropHovered === true);
    ++this.drawn;
  }
}

/** The reference panel: browse, the drop zone with its hover style, the status and overview of
    "referenceAudio", the loop selection by dragging over the overview, the comparison, the
    reference gain, the reference's readouts and its two spectra. */
export class ReferencePanel {
  constructor(container, app) {
    this.app = app;
    this.bridge = app.bridge;
    this.audio = null;
    this.comparing = false;
    this.root = element("div", "reference-panel");

    const row = element("div", "reference-row");
    this.browse = button("Browse…", "meter-button reference-browse", () => this.bridge.send("referenceBrowse"));
    this.compare = button("Compare", "meter-button reference-compare", () => this.bridge.send("referenceCompare", { enabled: !this.comparing }));
    this.status = element("span", "reference-status", "No reference");
    row.append(this.browse, this.compare, this.status);

    this.drop = element("div", "reference-drop");
    this.overview = element("canvas", "reference-overview");
    this.drop.appendChild(this.overview);
    this.selection = null;
    this.overview.addEventListener("pointerdown", (event) => this.beginSelect(event));
    this.overview.addEventListener("pointermove", (event) => this.moveSelect(event));
    this.overview.addEventListener("pointerup", (event) => this.endSelect(event));
    this.overview.addEventListener("pointercancel", () => { this.selection = null; });

    this.spectra = element("canvas", "reference-spectra");
    const lower = element("div", "reference-row");
    this.readouts = element("span", "reference-readouts");
    this.gain = element("input", "reference-gain");
    this.gain.type = "range";
    this.gain.min = "0";
    this.gain.max = "1";
    this.gain.step = "0.001";
    this.gain.setAttribute("aria-label", "Reference gain");
    this.gainText = element("span", "reference-gain-text");
    let gesture = false;
    this.gain.addEventListener("pointerdown", () => {
      gesture = true;
      this.bridge.send("paramBeginGesture", { id: "reference_gain" });
    });
    this.gain.addEventListener("input", () => this.bridge.send("paramChange", { id: "reference_gain", val: Number(this.gain.value) }));
    const end = () => {
      if (gesture) {
        gesture = false;
        this.bridge.send("paramEndGesture", { id: "reference_gain" });
      }
    };
    this.gain.addEventListener("pointerup", end);
    this.gain.addEventListener("change", end);
    lower.append(this.readouts, this.gain, this.gainText);
    this.root.append(row, this.drop, this.spectra, lower);
    container.appendChild(this.root);
  }

  applyHover(hovered) {
    this.drop.classList.toggle("hovered", hovered);
  }

  secondsAt(event) {
    const duration = this.audio ? Number(this.audio.duration) : 0;
    const r = this.overview.getBoundingClientRect();
    if (!(duration > 0) || r.width <= 0)
      return null;
    return (Math.min(r.width, Math.max(0, event.clientX - r.left)) / r.width) * duration;
  }

  beginSelect(event) {
    const t = this.secondsAt(event);
    if (t === null || event.button !== 0)
      return;
    try {
      this.overview.setPointerCapture(event.pointerId);
    } catch (error) {
      // Synthetic pointers may not be capturable.
    }
    this.selection = { from: t, to: t };
  }

  moveSelect(event) {
    if (this.selection === null)
      return;
    const t = this.secondsAt(event);
    if (t !== null)
      this.selection.to = t;
  }

  /** A drag selects the loop between its ends, in seconds, the earlier first; a click selects
      nothing. */
  endSelect(event) {
    if (this.selection === null)
      return;
    this.moveSelect(event);
    const { from, to } = this.selection;
    this.selection = null;
    const start = Math.min(from, to), end = Math.max(from, to);
    if (end > start)
      this.bridge.send("referenceSelect", { start, end });
  }

  draw(s) {
    this.audio = s.referenceAudio && typeof s.referenceAudio === "object" ? s.referenceAudio : null;
    this.comparing = s.referenceComparing === true;
    this.compare.classList.toggle("on", this.comparing);
    const a = this.audio;
    if (a === null || a.status === "empty" || a.status === undefined)
      this.status.textContent = "No reference";
    else if (typeof a.error === "string" && a.error !== "")
      this.status.textContent = (a.name ? a.name + ": " : "") + a.error;
    else
      this.status.textContent = String(a.name || "") + (Number(a.duration) > 0 ? " (" + Number(a.duration).toFixed(1) + " s)" : "")
        + (a.status && a.status !== "ready" ? " " + a.status : "");
    drawReferenceOverview(this.overview, a);
    // Spectra and readouts of an earlier loop than the one selected are not shown.
    const loop = a !== null && Number.isFinite(a.loopRevision) ? a.loopRevision : null;
    const current = (revision) => loop === null || !Number.isFinite(revision) || revision === loop;
    const spectraCurrent = s.referenceSpectrumActive !== false && current(s.referenceSpectrumLoopRevision);
    drawSpectra(this.spectra, spectraCurrent ? [
      { values: s.referenceSpectrumDb, colour: palette.referenceTrace, kind: "spectrum" },
      { values: s.referencePluginSpectrumDb, colour: palette.outputTrace, kind: "spectrum" },
    ] : []);
    const t = s.referenceTelemetry && typeof s.referenceTelemetry === "object" ? s.referenceTelemetry : null;
    if (t === null || !current(t.loopRevision)) {
      this.readouts.textContent = "";
      this.telemetryRevision = undefined;
    } else if (t.revision !== this.telemetryRevision) {
      this.telemetryRevision = t.revision;
      const peak = s.meterTruePeakEnabled === true ? t.heldTruePeak : t.heldPeak;
      const rms = Array.isArray(t.rms) ? t.rms.map((v) => readoutText(v)).join("/") : "–";
      const match = Number.isFinite(t.sourceLufs) && Number.isFinite(t.pluginLufs) && t.sourceLufs > -300 && t.pluginLufs > -300
        ? (t.pluginLufs - t.sourceLufs).toFixed(1) : "–";
      this.readouts.textContent = "@ " + plain(t.position) + " s  peak " + readoutText(peak) + "  I " + readoutText(t.lufsI, -300)
        + "  S " + readoutText(t.lufsS, -300) + "  RMS " + rms + "  match " + match + " dB";
    }
    const entry = typeof this.app.parameterEntry === "function" ? this.app.parameterEntry("reference_gain") : null;
    const values = s.paramValues || {};
    if (entry && document.activeElement !== this.gain) {
      const v = Number.isFinite(Number(values.reference_gain)) ? Number(values.reference_gain) : entry.scale.toNormalised(defaultOf(entry.entry));
      this.gain.value = String(v);
      this.gainText.textContent = formatValue(entry.entry, entry.scale.fromNormalised(v));
    }
  }
}

export { palette };
