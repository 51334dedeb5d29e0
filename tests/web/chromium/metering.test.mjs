// The metering panel in headless Chromium over the fake bridge: telemetry traffic at the
// publisher's pace, refused frames, the output meter's lit rows, the reference panel's hover and
// loop drag, and the gain-reduction graph's configuration and clears. The frames are the ones
// page_fixtures writes with the native writers. The device pixel ratio is 2, so that what the
// page reports of it and its canvases' scaling are both exercised.
import test from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";
import { startServer } from "../support/server.mjs";
import { browserInitScript } from "../support/browserBridge.mjs";
import { decodePng } from "../support/png.mjs";
import { hostFrameMergeFile } from "../support/paths.mjs";
import { meterRow, colourBytes, palette } from "../../../web/dist/assets/colorToUniform.js";

const fixtures = process.env.T2_PAGE_FIXTURES;
const skip = fixtures ? false : "T2_PAGE_FIXTURES is not set (CTest sets it)";
const mergeScript = fs.readFileSync(hostFrameMergeFile, "utf8");
const ratio = 2;

let server, context, profile, page, frames;

const frameNamed = (name) => {
  const f = frames.find((x) => x.name === name);
  assert.ok(f, "fixture " + name);
  return f;
};
const calls = () => page.evaluate(() => window.__t2Calls.map((c) => c.request));
const ofAction = async (action) => (await calls()).filter((r) => r && r.action === action);
const sendHostFrame = (frame) => page.evaluate(([script, json]) => (0, eval)(script + "(" + json + ");"), [mergeScript, JSON.stringify(frame)]);
const acked = (channel, revision) => page.waitForFunction(([c, r]) => window.__t2Calls.some((x) => x.request.action === "ackBinaryFrame"
  && x.request.channel === c && x.request.revision === r), [channel, revision]);

/** Serves a fixture frame under a revision and announces it as the editor does. */
async function announce(fixture, revision) {
  server.binaryFrames.set("telemetry/" + revision, Buffer.from(fixture.payloadBase64, "base64"));
  const d = Object.assign({}, fixture.descriptor, { revision, url: server.url + "__t2_binary/telemetry/" + revision });
  await sendHostFrame({ binaryFrames: [d] });
  await acked("telemetry", revision);
}

const drawnAfter = async (count) => page.waitForFunction((n) => window.__t2Page.metering.drawn > n, count);
const drawnCount = () => page.evaluate(() => window.__t2Page.metering.drawn);

test.describe("the metering panel in headless Chromium", { skip }, () => {
  test.before(async () => {
    frames = JSON.parse(fs.readFileSync(path.join(fixtures, "telemetry-fixtures.json"), "utf8")).frames;
    const presetAnswers = JSON.parse(fs.readFileSync(path.join(fixtures, "preset-answers.json"), "utf8"));
    server = await startServer();
    profile = fs.mkdtempSync(path.join(os.tmpdir(), "t2-chromium-"));
    const args = ["--headless", "--disable-gpu", "--disable-quic", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--no-first-run"];
    if (process.getuid?.() === 0)
      args.push("--no-sandbox");
    context = await chromium.launchPersistentContext(profile, {
      executablePath: process.env.T2_CHROMIUM || "/usr/bin/chromium", headless: true, args,
      viewport: { width: 1000, height: 600 }, deviceScaleFactor: ratio,
    });
    page = await context.newPage();
    await page.addInitScript({ content: browserInitScript(presetAnswers) });
    await page.goto(server.url + "index.html");
    await page.waitForFunction(() => window.__t2Calls.some((c) => c.request.action === "renderingStarted"));
    await page.waitForSelector('[data-dynamic="metering_mode"]');
  });

  test.after(async () => {
    await context?.close();
    await server?.close();
    if (profile)
      fs.rmSync(profile, { recursive: true, force: true });
  });

  test("five seconds of telemetry at 60 frames a second: each revision is fetched once and acknowledged once", async () => {
    const fixture = frameNamed("screen -20 dB");
    const bytes = Buffer.from(fixture.payloadBase64, "base64");
    for (let r = 1; r <= 400; ++r)
      server.binaryFrames.set("telemetry/" + r, bytes);
    const before = server.requests.length;
    // The editor's pace: every 16.7 ms a tick; a new revision once the last one is acknowledged,
    // else the unacknowledged descriptor again.
    const published = await page.evaluate(async ([script, descriptor, url]) => {
      const acks = (r) => window.__t2Calls.filter((c) => c.request.action === "ackBinaryFrame" && c.request.channel === "telemetry" && c.request.revision === r).length;
      let revision = 0;
      const end = performance.now() + 5000;
      while (performance.now() < end) {
        if (revision === 0 || acks(revision) > 0)
          ++revision;
        const d = Object.assign({}, descriptor, { revision, url: url + revision });
        (0, eval)(script + "(" + JSON.stringify({ binaryFrames: [d] }) + ");");
        await new Promise((resolve) => setTimeout(resolve, 1000 / 60));
      }
      return revision;
    }, [mergeScript, fixture.descriptor, server.url + "__t2_binary/telemetry/"]);
    await acked("telemetry", published);
    assert.ok(published >= 60 && published <= 400, "revisions published: " + published);
    const fetched = server.requests.slice(before);
    const acks = (await ofAction("ackBinaryFrame")).filter((a) => a.channel === "telemetry" && a.revision >= 1 && a.revision <= published);
    for (let r = 1; r <= published; ++r) {
      assert.equal(fetched.filter((u) => u === "/__t2_binary/telemetry/" + r).length, 1, "fetches of revision " + r);
      assert.equal(acks.filter((a) => a.revision === r).length, 1, "acknowledgements of revision " + r);
    }
    assert.equal(await page.evaluate(() => window.stateFromHost.meterOutputPeakDb), -20);
    assert.ok(await page.evaluate(() => window.stateFromHost.outputSpectrumDb instanceof Float32Array));
  });

  test("a frame holding a NaN is refused, reported once with the kind telemetry, and still acknowledged", async () => {
    await announce(frameNamed("screen -6 dB"), 1001);
    await announce(frameNamed("a NaN in the output spectrum"), 1002);
    const reports = await page.evaluate(() => window.__t2Events.filter((e) => e.eventId === "frontendLog").map((e) => e.payload));
    const telemetry = reports.filter((r) => r.kind === "telemetry");
    assert.deepEqual(telemetry, [{ kind: "telemetry", payload: { message: "Nonfinite telemetry array", revision: 1002 } }]);
    assert.equal(reports.filter((r) => r.kind === "error").length, 0);
    assert.equal(await page.evaluate(() => window.stateFromHost.meterOutputPeakDb), -6, "the refused frame's -20 dB is not merged");
  });

  test("a -6 dB output peak lights the meter up to its computed row and not above it", async () => {
    const count = await drawnCount();
    await announce(frameNamed("screen -6 dB"), 1003);
    await drawnAfter(count);
    await page.mouse.move(990, 300);
    await page.waitForTimeout(50);
    const image = decodePng(await page.screenshot({ type: "png" }));
    const g = await page.evaluate(() => window.__t2Page.metering.geometry().output);
    const track = colourBytes(palette.meterTrack);
    const near = (a, b) => a.every((v, i) => Math.abs(v - b[i]) <= 6);
    const row = meterRow(-6, g.height);
    for (const barLeft of [g.left, g.right]) {
      // The bar's outer columns carry no RMS bar over the peak.
      const x = Math.round((barLeft + 1.5) * ratio);
      const top = Math.round(g.top * ratio), bottom = Math.round((g.top + g.height) * ratio);
      let firstLit = -1;
      for (let y = top; y < bottom; ++y)
        if (!near(image.at(x, y), track)) {
          firstLit = y;
          break;
        }
      const expected = (g.top + row) * ratio;
      assert.ok(Math.abs(firstLit - expected) <= ratio, `top lit row ${firstLit / ratio} instead of ${g.top + row}`);
      for (let y = top; y < firstLit; ++y)
        assert.ok(near(image.at(x, y), track), "unlit above the level at " + y / ratio);
      for (let y = firstLit + ratio; y < bottom; ++y)
        assert.ok(!near(image.at(x, y), track), "lit below the level at " + y / ratio);
    }
  });

  test("hover frames toggle the drop style; a loop drag sends referenceSelect with start < end, in seconds", async () => {
    await page.locator('[data-dynamic="metering_mode"] .segment[data-value="10"]').click();
    assert.deepEqual((await ofAction("configureReference")).map((r) => r.enabled), [true]);
    const drop = page.locator(".reference-drop");
    for (const hovered of [true, false, true, false]) {
      const count = await drawnCount();
      await sendHostFrame({ referenceDropHovered: hovered });
      await drawnAfter(count);
      assert.equal(await drop.evaluate((n) => n.classList.contains("hovered")), hovered);
    }
    const count = await drawnCount();
    await sendHostFrame({ referenceAudio: { status: "ready", name: "mix.wav", duration: 10, overview: [[-0.5, 0.5], [-1, 1]], beats: [0.5, 1], bars: [2], refinedBars: [2], error: "", revision: 3 } });
    await drawnAfter(count);
    assert.match(await page.locator(".reference-status").textContent(), /mix\.wav \(10\.0 s\)/);
    const box = await page.locator(".reference-overview").boundingBox();
    const y = box.y + box.height / 2;
    for (const [from, to] of [[0.2, 0.6], [0.7, 0.3]]) {
      await page.mouse.move(box.x + from * box.width, y);
      await page.mouse.down();
      await page.mouse.move(box.x + ((from + to) / 2) * box.width, y);
      await page.mouse.move(box.x + to * box.width, y);
      await page.mouse.up();
    }
    await page.mouse.click(box.x + 0.5 * box.width, y);
    const selects = await ofAction("referenceSelect");
    assert.equal(selects.length, 2, "two drags, and a click that selects nothing");
    for (const [select, [lo, hi]] of [[selects[0], [2, 6]], [selects[1], [3, 7]]]) {
      assert.ok(select.start < select.end);
      assert.ok(Math.abs(select.start - lo) < 0.1 && Math.abs(select.end - hi) < 0.1, JSON.stringify(select));
    }
    await page.locator('[data-dynamic="metering_mode"] .segment[data-value="4"]').click();
    assert.deepEqual((await ofAction("configureReference")).map((r) => r.enabled), [true, false]);
  });

  test("configureGainReduction carries the graph's width and devicePixelRatio; two clears send rising tokens and a frame with the older one is ignored", async () => {
    await page.locator('[data-dynamic="metering_mode"] .segment[data-value="5"]').click();
    const [configure] = await ofAction("configureGainReduction");
    const width = await page.locator(".gain-reduction-canvas").evaluate((c) => c.getBoundingClientRect().width);
    assert.equal(configure.width, Math.round(width));
    assert.equal(configure.pixelsPerUnit, ratio);
    assert.equal(await page.evaluate(() => window.devicePixelRatio), ratio);
    assert.deepEqual([configure.zoom, configure.enabled], [1, true]);
    await page.locator(".gain-zoom .segment[data-zoom=\"2\"]").click();
    assert.deepEqual((await ofAction("configureGainReduction")).map((r) => [r.zoom, r.enabled]), [[1, true], [2, true]]);

    await page.locator(".gain-clear").click();
    await page.locator(".gain-clear").click();
    const tokens = (await ofAction("clearGainReduction")).map((r) => r.clearToken);
    assert.equal(tokens.length, 2);
    assert.ok(tokens[0] > 0 && tokens[1] > tokens[0], tokens.join(", "));

    const count = 8, gaps = 1;
    const payload = Buffer.alloc(4 * (6 * count + gaps));
    for (let i = 0; i < count; ++i) {
      payload.writeFloatLE(1, 16 * i);
      payload.writeFloatLE(0.5, 16 * i + 4);
      payload.writeFloatLE(-6, 16 * i + 8);
      payload.writeFloatLE(4, 16 * i + 12);
    }
    const grFrame = async (revision, clearToken) => {
      server.binaryFrames.set("gainReduction/" + revision, payload);
      const metadata = { version: 2, count, gapCount: gaps, xStart: -0.25, xStep: 1.25 / count, seconds: 10, sampleRate: 48000,
        gainRangeDb: 24, epoch: 1, endSample: 48000, clearToken };
      const d = { channel: "gainReduction", revision, url: server.url + "__t2_binary/gainReduction/" + revision, byteLength: payload.length, metadata };
      await sendHostFrame({ binaryFrames: [d] });
      await acked("gainReduction", revision);
      return page.evaluate(() => window.__t2Page.gainReduction.last !== null);
    };
    assert.equal(await grFrame(1, tokens[0]), false, "the older token's frame is ignored");
    assert.equal(await grFrame(2, tokens[1]), true, "the newer token's frame is drawn");
    await page.locator('[data-dynamic="metering_mode"] .segment[data-value="8"]').click();
    assert.deepEqual((await ofAction("configureGainReduction")).at(-1).enabled, false);
  });
});
