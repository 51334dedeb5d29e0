// The whole page in headless Chromium (Debian's chromium through playwright-core), served from a
// loopback server the way the resource provider serves it, over the fake bridge of
// support/browserBridge.mjs.
import test from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";
import { startServer } from "../support/server.mjs";
import { browserInitScript } from "../support/browserBridge.mjs";
import { decodePng } from "../support/png.mjs";
import { parametersFile, hostFrameMergeFile } from "../support/paths.mjs";

const fixtures = process.env.T2_PAGE_FIXTURES;
const skip = fixtures ? false : "T2_PAGE_FIXTURES is not set (CTest sets it)";
const table = JSON.parse(fs.readFileSync(parametersFile, "utf8"));
const mergeScript = fs.readFileSync(hostFrameMergeFile, "utf8");
/** Sends a host frame as the editor does: its merge script over the frame's JSON. */
const sendHostFrame = (page, frame) => page.evaluate((script) => (0, eval)(script), mergeScript + "(" + JSON.stringify(frame) + ");");
const pixelChecks = JSON.parse(fs.readFileSync(new URL("../support/pixelChecks.json", import.meta.url), "utf8"));

let server, context, profile, presetAnswers, unacknowledged, firstPage;

async function openPage(options) {
  const page = await context.newPage();
  await page.setViewportSize({ width: 1000, height: 600 });
  if (options && options.flags)
    await page.addInitScript({ content: "window.__T2_DELAY_WEB_STARTUP__ = true;window.__T2_WEB_DIAGNOSTICS__ = true;" });
  await page.addInitScript({ content: browserInitScript(presetAnswers, options) });
  await page.goto(server.url + "index.html");
  return page;
}

const calls = (page) => page.evaluate(() => window.__t2Calls.map((c) => ({ name: c.name, request: c.request, at: c.at })));
const actions = async (page) => (await calls(page)).map((c) => c.request && c.request.action);
const waitForAction = (page, action, count = 1) =>
  page.waitForFunction(([a, n]) => window.__t2Calls.filter((c) => c.request && c.request.action === a).length >= n, [action, count]);
const dynamicStates = async (page, key) => (await calls(page)).filter((c) => c.request.action === "dynamicState" && c.request.key === key).map((c) => c.request.value);

test.describe("the page in headless Chromium", { skip }, () => {
  test.before(async () => {
    presetAnswers = JSON.parse(fs.readFileSync(path.join(fixtures, "preset-answers.json"), "utf8"));
    server = await startServer();
    profile = fs.mkdtempSync(path.join(os.tmpdir(), "t2-chromium-"));
    const args = ["--headless", "--disable-gpu", "--disable-quic", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--no-first-run"];
    if (process.getuid?.() === 0)
      args.push("--no-sandbox");
    context = await chromium.launchPersistentContext(profile, {
      executablePath: process.env.T2_CHROMIUM || "/usr/bin/chromium", headless: true, args,
    });
    // A page whose "renderingStarted" is never acknowledged, checked last, once its resends are due.
    unacknowledged = await openPage({ acknowledgeRendering: false, flags: true });
  });

  test.after(async () => {
    await context?.close();
    await server?.close();
    if (profile)
      fs.rmSync(profile, { recursive: true, force: true });
  });

  test("start-up: stateReset, then getParameters, then renderingStarted after the first paint, once acknowledged", async () => {
    const page = await openPage();
    await waitForAction(page, "renderingStarted");
    const list = await calls(page);
    const order = list.map((c) => c.request.action);
    const reset = order.indexOf("stateReset");
    const parameters = order.indexOf("getParameters");
    const rendering = order.indexOf("renderingStarted");
    assert.ok(reset >= 0 && reset < parameters && parameters < rendering, order.join(", "));
    assert.equal(list[reset].name, "sendCommand");
    assert.equal(list[parameters].name, "query");
    assert.ok(order.slice(0, reset).every((a) => a === undefined), "nothing before the state reset");
    const paint = await page.evaluate(() => {
      const entry = performance.getEntriesByType("paint").find((e) => e.name === "first-paint");
      return entry ? performance.timeOrigin + entry.startTime : null;
    });
    assert.ok(paint !== null && paint <= list[rendering].at + 1, "the first paint came before renderingStarted");
    const visible = list.filter((c) => c.request.action === "setEditorVisibility").map((c) => c.request.visible);
    assert.deepEqual(visible, [true]);
    firstPage = page;
  });

  test("the page's checks", async (t) => {
    const page = firstPage;

    await t.test("exactly one control per parameter and per dynamic-state control of the file", async () => {
      const counts = await page.evaluate(() => {
        const params = {}, dynamic = {};
        for (const node of document.querySelectorAll("[data-param]")) params[node.dataset.param] = (params[node.dataset.param] || 0) + 1;
        for (const node of document.querySelectorAll("[data-dynamic]")) dynamic[node.dataset.dynamic] = (dynamic[node.dataset.dynamic] || 0) + 1;
        return { params, dynamic };
      });
      const expected = Object.fromEntries(Object.keys(table.parameters).map((id) => [id, 1]));
      assert.deepEqual(counts.params, expected);
      assert.deepEqual(counts.dynamic, Object.fromEntries(table.dynamicStateControls.map((c) => [c.id, 1])));
    });

    await t.test("a knob drag sends begin, changes in [0, 1] and end, in order; a double click resets", async () => {
      const knob = page.locator('[data-param="out_gain"] canvas');
      const box = await knob.boundingBox();
      const before = (await calls(page)).length;
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.down();
      for (let dy = 5; dy <= 40; dy += 5)
        await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2 + dy);
      await page.mouse.up();
      await waitForAction(page, "paramEndGesture");
      const drag = (await calls(page)).slice(before).filter((c) => c.request.id === "out_gain" && c.request.action.startsWith("param"));
      const names = drag.map((c) => c.request.action);
      assert.equal(names[0], "paramBeginGesture");
      assert.equal(names[names.length - 1], "paramEndGesture");
      const changes = drag.filter((c) => c.request.action === "paramChange");
      assert.ok(changes.length >= 1 && changes.length === names.length - 2, names.join(", "));
      for (const c of changes)
        assert.ok(c.request.val >= 0 && c.request.val <= 1, String(c.request.val));
      assert.ok(changes.at(-1).request.val < changes[0].request.val + 1e-9, "dragging down lowers the value");

      const beforeReset = (await calls(page)).length;
      await knob.dblclick();
      await waitForAction(page, "setParamToDefault");
      const reset = (await calls(page)).slice(beforeReset).map((c) => c.request.action);
      assert.deepEqual(reset.filter((a) => a !== "getParamValue"), ["setParamToDefault"], "a click that moves nothing opens no gesture");
      const resets = (await calls(page)).filter((c) => c.request.action === "setParamToDefault");
      assert.deepEqual(resets.map((c) => c.request.id), ["out_gain"]);
    });

    await t.test("a focused text field sends keyboard_capture true, and false when it loses the focus", async () => {
      await page.locator('[data-param="out_gain"] .control-value').click();
      await page.waitForFunction(() => document.activeElement && document.activeElement.classList.contains("control-entry"));
      await page.keyboard.press("Escape");
      await page.waitForFunction(() => window.__t2Calls.filter((c) => c.request.key === "keyboard_capture").length >= 2);
      assert.deepEqual(await dynamicStates(page, "keyboard_capture"), [true, false]);
    });

    await t.test("a typed value is rounded to the entry's decimals and sent as one normalised change", async () => {
      for (const [id, typed, expected] of [["out_gain", "-12.34", (-12.3 + 24) / 24], ["thick_tone", "0.456", 0.46]]) {
        await page.locator(`[data-param="${id}"] .control-value`).click();
        await page.locator(`[data-param="${id}"] .control-entry`).fill(typed);
        await page.keyboard.press("Enter");
        await page.waitForFunction((i) => window.__t2Calls.some((c) => c.request.action === "paramChange" && c.request.id === i), id);
        const change = (await calls(page)).filter((c) => c.request.action === "paramChange" && c.request.id === id).at(-1);
        assert.ok(Math.abs(change.request.val - expected) < 1e-9, `${id}: ${change.request.val}`);
      }
    });

    await t.test("the preset browser lists, loads, saves, marks, deletes and closes", async () => {
      const [factory, user] = [presetAnswers.getPresets.find((p) => p.factory), presetAnswers.getPresets.find((p) => !p.factory)];
      await page.locator(".header-button.presets").click();
      await page.waitForSelector(`.preset-row[data-key="${user.key}"]`);
      assert.deepEqual(await dynamicStates(page, "preset_browser_open"), [true]);
      assert.equal(await page.locator(`.preset-row[data-key="${factory.key}"] .preset-favorite.on`).count(), 1, "the factory preset is a favourite");
      assert.equal(await page.locator(`.preset-tree-factory .preset-row`).count(), 1);
      assert.equal(await page.locator(`.preset-row[data-key="${factory.key}"] .preset-delete`).count(), 0, "factory presets cannot be deleted");

      await page.locator(`.preset-row[data-key="${factory.key}"] .preset-name-button`).click();
      await waitForAction(page, "loadPreset");
      assert.deepEqual((await calls(page)).filter((c) => c.request.action === "loadPreset").map((c) => c.request.key), [factory.key]);

      await page.locator(`.preset-row[data-key="${user.key}"] .preset-favorite`).click();
      await page.waitForSelector(`.preset-row[data-key="${user.key}"] .preset-favorite.on`);
      const mark = (await calls(page)).find((c) => c.request.action === "setPresetFavorite").request;
      assert.deepEqual([mark.key, mark.favorite], [user.key, true]);

      await page.locator(".preset-save-open").click();
      await page.locator(".preset-name").fill("   Padded Name  ");
      await page.locator(".preset-save").click();
      await waitForAction(page, "savePreset");
      const save = (await calls(page)).find((c) => c.request.action === "savePreset").request;
      assert.equal(save.name, "Padded Name");
      assert.deepEqual(await dynamicStates(page, "show_save_preset"), [true, false]);

      await page.locator(`.preset-row[data-key="${user.key}"] .preset-delete`).click();
      await waitForAction(page, "deletePreset");
      await page.waitForSelector(`.preset-row[data-key="${user.key}"]`, { state: "detached" });
      assert.equal((await calls(page)).find((c) => c.request.action === "deletePreset").request.key, user.key);

      await page.evaluate(() => { window.__t2LoadAnswer = { ok: false, error: "unreadable" }; });
      await page.locator(`.preset-row[data-key="${factory.key}"] .preset-name-button`).click();
      await page.waitForSelector(".preset-error:not([hidden])");
      assert.match(await page.locator(".preset-error").textContent(), /unreadable/);

      await page.evaluate(() => window.__JUCE__.backend.emitByBackend("closePresetBrowser", "true"));
      await page.waitForSelector(".preset-browser", { state: "hidden" });
      assert.deepEqual(await dynamicStates(page, "preset_browser_open"), [true, false]);

      await page.locator(".header-button.presets").click();
      await page.waitForSelector(".preset-browser", { state: "visible" });
      await page.keyboard.press("Escape");
      await page.waitForSelector(".preset-browser", { state: "hidden" });
    });

    await t.test("a thrown error reaches frontendLog with the kind error", async () => {
      await page.evaluate(() => setTimeout(() => { throw new Error("thrown by the test"); }, 0));
      await page.waitForFunction(() => window.__t2Events.some((e) => e.eventId === "frontendLog" && e.payload.kind === "error"));
      const record = await page.evaluate(() => window.__t2Events.find((e) => e.payload.kind === "error").payload.payload);
      assert.match(record.message, /thrown by the test/);
      assert.equal(typeof record.stack, "string");
    });

    await t.test("a licence link sends openLicenseLink and does not navigate", async () => {
      await page.locator(".header-button.licences").click();
      const frame = page.frameLocator(".licences-panel iframe");
      const link = frame.locator("a").first();
      const href = await link.evaluate((a) => a.href);
      await link.click();
      await waitForAction(page, "openLicenseLink");
      const open = (await calls(page)).find((c) => c.request.action === "openLicenseLink");
      assert.equal(open.name, "sendCommand");
      assert.equal(open.request.url, href);
      const frameUrl = await page.locator(".licences-panel iframe").evaluate((f) => f.contentWindow.location.href);
      assert.match(frameUrl, /licenses\.html$/);
      assert.match(page.url(), /index\.html$/);
      await page.locator(".licences-panel .modal-close").click();
    });

    await t.test("a 1000 x 600 screenshot shows the known colours at known pixels", async () => {
      await page.mouse.move(990, 300);
      await page.waitForTimeout(100);
      const shot = await page.screenshot({ type: "png" });
      if (process.env.T2_PAGE_OUTPUT)
        fs.writeFileSync(path.join(process.env.T2_PAGE_OUTPUT, "page-chromium.png"), shot);
      const image = decodePng(shot);
      assert.deepEqual([image.width, image.height], [1000, 600]);
      for (const check of pixelChecks.checks) {
        const got = image.at(check.x, check.y);
        const want = check.rgb;
        assert.ok(got.every((v, i) => Math.abs(v - want[i]) <= pixelChecks.tolerance), `${check.name} at (${check.x}, ${check.y}): ${got} instead of ${want}`);
      }
    });

    await t.test("host frames set values, the edition and the chain-switching controls; binary frames are fetched and acknowledged", async () => {
      const dc = page.locator('[data-param="dc_filter"] button');
      assert.equal(await dc.isDisabled(), true, "disabled until every chain is ready");
      server.binaryFrames.set("telemetry/1", Buffer.alloc(16, 7));
      await sendHostFrame(page, {
        paramValues: { out_gain: 0.25, legacy_mode: 1 }, chainSwitchingReady: true, editorVisible: true,
        binaryFrames: [{ channel: "telemetry", revision: 1, url: server.url + "__t2_binary/telemetry/1", byteLength: 16, metadata: {} }],
      });
      await page.waitForFunction(() => window.__t2Calls.some((c) => c.request.action === "ackBinaryFrame"));
      const ack = (await calls(page)).find((c) => c.request.action === "ackBinaryFrame");
      assert.deepEqual([ack.name, ack.request.channel, ack.request.revision], ["sendCommand", "telemetry", 1]);
      assert.ok(server.requests.includes("/__t2_binary/telemetry/1"));
      assert.equal(await dc.isDisabled(), false);
      assert.equal(await page.locator(".edition-legacy").isVisible(), true);
      assert.equal(await page.locator(".edition-normal").isVisible(), false);
      await sendHostFrame(page, { paramValues: { legacy_mode: 0 } });
      await page.waitForSelector(".edition-normal", { state: "visible" });
      assert.equal(await page.locator(".edition-legacy").isVisible(), false);
      assert.equal(await page.evaluate(() => window.stateFromHost.paramValues.out_gain), 0.25, "values merge");
    });

    await t.test("the header: undo, redo, update, version, preferences, guide, resize, theme; snapshots copy by dragging", async () => {
      const emit = (id, payload) => page.evaluate(([i, p]) => window.__JUCE__.backend.emitByBackend(i, p), [id, JSON.stringify(payload)]);
      await emit("productInfo", { downloading: false, has_updates: true, download_text: "Download 0.9.13", status_text: "Updates Available", __t2Revision: 2 });
      await emit("productInfo", { downloading: false, has_updates: false, download_text: "old", status_text: "old", __t2Revision: 1 });
      await emit("pluginInfo", { version: "0.9.12", isBeta: true, isDebug: false, shortName: "Tessel2", longName: "Tessel 2", __t2Revision: 1 });
      await emit("prefs", { meter_targeting: 5, less_metering: 3, meter_measurement: 1, default_size: { width: 1000, height: 600 }, __t2Revision: 1 });
      assert.equal(await page.locator(".update-status").textContent(), "Updates Available");
      assert.equal(await page.locator(".version").textContent(), "v0.9.12 beta");
      for (const name of ["undo", "redo", "update", "guide"])
        await page.locator(".header-button." + name).click();
      await page.locator(".header-button.prefs").click();
      await page.locator('[data-pref="less_metering"]').fill("4");
      await page.locator(".prefs-save").click();
      await page.locator(".prefs-default").click();
      await page.locator(".header-button.prefs").click();
      const handle = await page.locator(".resize-handle").boundingBox();
      await page.mouse.move(handle.x + 9, handle.y + 9);
      await page.mouse.down();
      await page.mouse.move(handle.x + 30, handle.y + 20);
      await page.mouse.up();
      await page.dragAndDrop('[data-param="snapshot_mode"] .segment[data-index="0"]', '[data-param="snapshot_mode"] .segment[data-index="2"]');
      await page.locator(".header-button.theme").click();
      await page.waitForSelector(".material-studio-unavailable");
      await page.locator(".material-studio-panel .modal-close").click();
      await waitForAction(page, "copySnapshot");
      const list = (await calls(page)).map((c) => c.request);
      const find = (action) => list.filter((r) => r.action === action);
      for (const action of ["undo", "redo", "downloadUpdate", "showUserGuide", "savePrefsToDefault", "startResize", "resize", "getMaterialStudioCapability"])
        assert.ok(find(action).length >= 1, action);
      const prefs = find("savePrefs")[0];
      assert.deepEqual([prefs.meter_targeting, prefs.less_metering, prefs.meter_measurement, prefs.checkpoint], [5, 4, 1, true]);
      const start = find("startResize")[0];
      assert.ok(Number.isInteger(start.x) && Number.isInteger(start.y));
      assert.deepEqual([find("copySnapshot")[0].source, find("copySnapshot")[0].destination], [0, 2]);
    });

    await t.test("a hidden page tells native code it is not visible", async () => {
      await page.evaluate(() => {
        Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "hidden" });
        document.dispatchEvent(new Event("visibilitychange"));
      });
      const visible = (await calls(page)).filter((c) => c.request.action === "setEditorVisibility").map((c) => c.request.visible);
      assert.deepEqual(visible, [true, false]);
    });
  });

  test("with the diagnostics flag the start-up marks go to frontendLog; with the delay flag they show until rendering", async () => {
    await waitForAction(unacknowledged, "renderingStarted");
    const marks = await unacknowledged.evaluate(() => window.__t2Events.filter((e) => e.eventId === "frontendLog" && e.payload.kind === "diagnostics").map((e) => e.payload.payload.mark));
    for (const step of ["listeners", "stateReset", "getParameters", "controls", "renderingStarted"])
      assert.ok(marks.includes(step), marks.join(", "));
    assert.equal(await unacknowledged.locator("#overlay").textContent(), "", "the steps are gone once rendering started");
    assert.equal(await firstPage.evaluate(() => window.__t2Events.filter((e) => e.payload.kind === "diagnostics").length), 0, "no marks without the flag");
  });

  test("renderingStarted is sent again every second until acknowledged, three times at most", async () => {
    const rendering = async (page) => (await actions(page)).filter((a) => a === "renderingStarted");
    await waitForAction(unacknowledged, "renderingStarted", 4);
    const first = (await calls(unacknowledged)).find((c) => c.request.action === "renderingStarted").at;
    const wait = first + 4300 - Date.now();
    if (wait > 0)
      await unacknowledged.waitForTimeout(wait);
    assert.equal((await rendering(unacknowledged)).length, 4);
    assert.equal((await rendering(firstPage)).length, 1, "no resend once acknowledged");
  });
});
