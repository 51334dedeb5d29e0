// The page's Canvas 2D drawing: knobs, the background of the control panels, and the metering
// views (level meters, stereo scope, spectra and responses, gain-reduction graph, the reference's
// overview).
import { palette, meterRow, meterRangeDb, spectrumRangeDb, responseRangeDb, scaleY } from "./colorToUniform.js";

/** The angle of a knob's pointer for a normalised value: 270 degrees of travel from lower left. */
export function knobAngle(norm) {
  const v = Math.min(1, Math.max(0, Number(norm) || 0));
  return Math.PI * 0.75 + v * Math.PI * 1.5;
}

/** Draws a knob of the canvas's size showing a normalised value. */
export function drawKnob(canvas, norm, options) {
  const ctx = canvas.getContext("2d");
  if (!ctx)
    return;
  const size = Math.min(canvas.width, canvas.height);
  const c = size / 2;
  const radius = size * 0.42;
  const active = options && options.active;
  ctx.clearRect(0, 0, canvas.width, canvas.height);

  ctx.lineCap = "round";
  ctx.lineWidth = Math.max(2, size * 0.08);
  ctx.strokeStyle = palette.knobTrack;
  ctx.beginPath();
  ctx.arc(c, c, radius, Math.PI * 0.75, Math.PI * 2.25);
  ctx.stroke();

  ctx.strokeStyle = active ? palette.text : palette.accent;
  ctx.beginPath();
  ctx.arc(c, c, radius, Math.PI * 0.75, knobAngle(norm));
  ctx.stroke();

  ctx.fillStyle = palette.knobBody;
  ctx.beginPath();
  ctx.arc(c, c, radius * 0.72, 0, Math.PI * 2);
  ctx.fill();

  const a = knobAngle(norm);
  ctx.strokeStyle = palette.text;
  ctx.lineWidth = Math.max(1.5, size * 0.05);
  ctx.beginPath();
  ctx.moveTo(c + Math.cos(a) * radius * 0.25, c + Math.sin(a) * radius * 0.25);
  ctx.lineTo(c + Math.cos(a) * radius * 0.66, c + Math.sin(a) * radius * 0.66);
  ctx.stroke();
}

/** Fills a panel's canvas with its texture image (drawn over the panel colour) when it has loaded. */
export function drawPanelBackground(canvas, image) {
  const ctx = canvas.getContext("2d");
  if (!ctx)
    return;
  ctx.fillStyle = palette.panel;
  ctx.fillRect(0, 0, canvas.width, canvas.height);
  if (image && image.complete && image.naturalWidth > 0) {
    ctx.globalAlpha = 0.35;
    const pattern = ctx.createPattern(image, "repeat");
    if (pattern) {
      ctx.fillStyle = pattern;
      ctx.fillRect(0, 0, canvas.width, canvas.height);
    }
    ctx.globalAlpha = 1;
  }
}


/** Sizes a canvas's backing store to its CSS size times the device pixel ratio and answers its
    context scaled to CSS pixels, with the CSS width and height; null when it has no size. */
export function prepareCanvas(canvas) {
  const ctx = canvas.getContext("2d");
  const width = canvas.clientWidth, height = canvas.clientHeight;
  if (!ctx || width <= 0 || height <= 0)
    return null;
  const ratio = (typeof window !== "undefined" && window.devicePixelRatio) || 1;
  const w = Math.round(width * ratio), h = Math.round(height * ratio);
  if (canvas.width !== w || canvas.height !== h) {
    canvas.width = w;
    canvas.height = h;
  }
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  ctx.clearRect(0, 0, width, height);
  return { ctx, width, height };
}

/** Where the meter canvas puts its bars, in CSS pixels of the canvas: a label row at the top,
    then bars of `barHeight` rows from `barTop`; per group (input, output) the left and right
    bars' x and width. */
export function meterLayout(height) {
  const barTop = 14;
  const barHeight = Math.max(1, height - barTop - 4);
  const bar = 10;
  const groups = { input: { left: 22, right: 34 }, output: { left: 62, right: 74 } };
  return { barTop, barHeight, barWidth: bar, groups };
}

function drawBar(ctx, x, top, width, height, db, rmsDb) {
  ctx.fillStyle = palette.meterTrack;
  ctx.fillRect(x, top, width, height);
  const row = meterRow(db, height);
  if (row < height) {
    ctx.fillStyle = db > -0.1 ? palette.meterClip : db > -6.5 ? palette.meterHot : palette.meterLit;
    ctx.fillRect(x, top + row, width, height - row);
  }
  const rmsRow = meterRow(rmsDb, height);
  if (rmsRow < height && rmsRow >= row) {
    ctx.fillStyle = palette.rms;
    ctx.fillRect(x + 3, top + rmsRow, width - 6, height - rmsRow);
  }
}

/** The level meters: input and output, left and right, lit to the channel peaks (or true peaks),
    with their held peak, RMS 400 ms inside the bar and the 4 s RMS marker. `m` holds
    { input: {l, r, hold, rmsL, rmsR, marker}, output: {...} } in dB. */
export function drawMeters(canvas, m) {
  const prepared = prepareCanvas(canvas);
  if (prepared === null)
    return;
  const { ctx, height } = prepared;
  const layout = meterLayout(height);
  const { barTop, barHeight, barWidth } = layout;
  ctx.font = "9px Poppins, sans-serif";
  ctx.fillStyle = palette.textDim;
  ctx.textAlign = "right";
  for (let db = meterRangeDb.top; db >= meterRangeDb.bottom; db -= 12)
    ctx.fillText(String(db), 19, barTop + meterRow(db, barHeight) + 3);
  ctx.textAlign = "center";
  for (const [name, label] of [["input", "In"], ["output", "Out"]]) {
    const group = layout.groups[name];
    const values = m[name];
    ctx.fillStyle = palette.textDim;
    ctx.fillText(label, group.right, 9);
    drawBar(ctx, group.left, barTop, barWidth, barHeight, values.l, values.rmsL);
    drawBar(ctx, group.right, barTop, barWidth, barHeight, values.r, values.rmsR);
    const holdRow = meterRow(values.hold, barHeight);
    const channelRow = Math.min(meterRow(values.l, barHeight), meterRow(values.r, barHeight));
    if (holdRow < channelRow) {
      ctx.fillStyle = palette.meterHold;
      ctx.fillRect(group.left, barTop + holdRow, group.right + barWidth - group.left, 1);
    }
    const markerRow = meterRow(values.marker, barHeight);
    if (markerRow < barHeight) {
      ctx.fillStyle = palette.rms;
      ctx.fillRect(group.left - 3, barTop + markerRow, 2, 1);
      ctx.fillRect(group.right + barWidth + 1, barTop + markerRow, 2, 1);
    }
  }
}

/** The stereo scope: the points of "stereoLeft" / "stereoRight" as a goniometer (mid up, side
    across), with the correlation and balance below. */
export function drawScope(canvas, left, right, correlation, balance) {
  const prepared = prepareCanvas(canvas);
  if (prepared === null)
    return;
  const { ctx, width, height } = prepared;
  const size = Math.min(width, height - 14);
  const cx = width / 2, cy = size / 2;
  ctx.strokeStyle = palette.grid;
  ctx.lineWidth = 1;
  ctx.beginPath();
  ctx.moveTo(cx, 0); ctx.lineTo(cx, size);
  ctx.moveTo(cx - size / 2, cy); ctx.lineTo(cx + size / 2, cy);
  ctx.stroke();
  const n = Math.min(left ? left.length : 0, right ? right.length : 0);
  const scale = size / 2 / Math.SQRT2;
  ctx.fillStyle = palette.accent;
  for (let i = 0; i < n; ++i) {
    const l = Math.max(-1.5, Math.min(1.5, left[i])), r = Math.max(-1.5, Math.min(1.5, right[i]));
    const x = cx + (r - l) * scale, y = cy - (l + r) * scale;
    ctx.fillRect(x - 1, y - 1, 2, 2);
  }
  const bar = height - 9;
  ctx.fillStyle = palette.meterTrack;
  ctx.fillRect(4, bar, width - 8, 4);
  const c = Number.isFinite(correlation) ? Math.max(-1, Math.min(1, correlation)) : 0;
  ctx.fillStyle = c < 0 ? palette.meterClip : palette.meterLit;
  const mid = width / 2;
  ctx.fillRect(Math.min(mid, mid + c * (width / 2 - 4)), bar, Math.abs(c) * (width / 2 - 4), 4);
  const b = Number.isFinite(balance) ? Math.max(-1, Math.min(1, balance)) : 0;
  ctx.fillStyle = palette.meterHold;
  ctx.fillRect(mid + b * (width / 2 - 4) - 1, bar - 3, 2, 3);
}

function trace(ctx, values, width, height, y, colour, lineWidth) {
  if (!values || values.length < 2)
    return;
  ctx.strokeStyle = colour;
  ctx.lineWidth = lineWidth || 1.25;
  ctx.beginPath();
  let drawing = false;
  for (let i = 0; i < values.length; ++i) {
    const py = y(values[i]);
    if (py === null) {
      drawing = false;
      continue;
    }
    const px = (i / (values.length - 1)) * width;
    if (drawing)
      ctx.lineTo(px, py);
    else
      ctx.moveTo(px, py);
    drawing = true;
  }
  ctx.stroke();
}

function grid(ctx, width, height, rows) {
  ctx.strokeStyle = palette.grid;
  ctx.lineWidth = 1;
  ctx.beginPath();
  for (let i = 1; i < rows; ++i) {
    const y = Math.round((i / rows) * height) + 0.5;
    ctx.moveTo(0, y); ctx.lineTo(width, y);
  }
  for (let i = 1; i < 10; ++i) {
    const x = Math.round((i / 10) * width) + 0.5;
    ctx.moveTo(x, 0); ctx.lineTo(x, height);
  }
  ctx.stroke();
}

/** Spectra (dB over the analysers' 512 points) and an optional response around 0 dB.
    `traces` is a list of { values, colour, kind: "spectrum" | "response" }. */
export function drawSpectra(canvas, traces, options) {
  const prepared = prepareCanvas(canvas);
  if (prepared === null)
    return;
  const { ctx, width, height } = prepared;
  if (!(options && options.hideGrid))
    grid(ctx, width, height, 4);
  for (const t of traces) {
    const y = t.kind === "response"
      ? (v) => scaleY(v, responseRangeDb, -responseRangeDb, height)
      : (v) => scaleY(v, spectrumRangeDb.top, spectrumRangeDb.bottom, height);
    trace(ctx, t.values, width, height, y, t.colour, t.lineWidth);
  }
}

/** The tonal response (dB around 0) with, when `phase` is set, its phase line: phaseY 0.5 is zero
    phase (the middle), 2 marks a point without a phase. */
export function drawTonalResponse(canvas, db, phaseY, phase, options) {
  const prepared = prepareCanvas(canvas);
  if (prepared === null)
    return;
  const { ctx, width, height } = prepared;
  if (!(options && options.hideGrid))
    grid(ctx, width, height, 4);
  trace(ctx, db, width, height, (v) => scaleY(v, responseRangeDb, -responseRangeDb, height), palette.outputTrace, 1.5);
  if (phase)
    trace(ctx, phaseY, width, height, (v) => (v > 1.5 || !Number.isFinite(v) ? null : (1 - Math.max(0, Math.min(1, v))) * height),
      palette.responseTrace, 1);
}

/** The gain-reduction graph of one read frame: per column the reduction from the top (scaled by
    "gainRangeDb") and the output level from the bottom, the gaps as dim lines, the pairs as two
    marks. `zoom` stretches the view to the right edge. */
export function drawGainReduction(canvas, frame, zoom) {
  const prepared = prepareCanvas(canvas);
  if (prepared === null)
    return;
  const { ctx, width, height } = prepared;
  grid(ctx, width, height, 4);
  if (!frame)
    return;
  const m = frame.metadata;
  const z = Number.isFinite(zoom) && zoom > 0 ? zoom : 1;
  const toX = (x) => width - (1 - x) * width * z;
  const range = m.gainRangeDb > 0 ? m.gainRangeDb : 24;
  for (let i = 0; i < m.count; ++i) {
    const flags = frame.columns[4 * i + 3];
    if (flags === 0)
      continue;
    const x0 = toX(m.xStart + i * m.xStep), x1 = toX(m.xStart + (i + 1) * m.xStep);
    if (x1 < 0 || x0 > width)
      continue;
    const w = Math.max(1, x1 - x0);
    const out = frame.columns[4 * i + 1];
    const outDb = out > 0 ? 20 * Math.log10(out) : -100;
    const outRow = meterRow(outDb, height);
    ctx.fillStyle = palette.inputTrace;
    ctx.fillRect(x0, outRow, w, height - outRow);
    const gain = frame.columns[4 * i + 2];
    const depth = Math.min(1, Math.max(0, -gain / range)) * height;
    ctx.fillStyle = flags === 5 || flags === 7 ? palette.meterClip : palette.reduction;
    ctx.fillRect(x0, 0, w, depth);
    if (frame.pairs.length >= 2 * (i + 1)) {
      ctx.fillStyle = palette.meterHold;
      for (const v of [frame.pairs[2 * i], frame.pairs[2 * i + 1]])
        if (Number.isFinite(v))
          ctx.fillRect(x0, Math.max(0, Math.min(height - 1, (1 - Math.min(1, Math.max(0, v))) * height)), w, 1);
    }
  }
  ctx.fillStyle = palette.textDim;
  for (const g of frame.gaps) {
    const x = toX(g);
    if (x >= 0 && x <= width)
      ctx.fillRect(x, 0, 1, height);
  }
}

/** The reference track's overview: its waveform (pairs of min and max), the beats
    and bars, and the selected loop between `start` and `end` seconds of `duration`. */
export function drawReferenceOverview(canvas, audio) {
  const prepared = prepareCanvas(canvas);
  if (prepared === null)
    return;
  const { ctx, width, height } = prepared;
  ctx.fillStyle = palette.meterTrack;
  ctx.fillRect(0, 0, width, height);
  const duration = audio && Number(audio.duration);
  if (!(duration > 0))
    return;
  const x = (seconds) => (Number(seconds) / duration) * width;
  if (Number.isFinite(audio.start) && Number.isFinite(audio.end) && audio.end > audio.start) {
    ctx.fillStyle = palette.accentDim;
    ctx.fillRect(x(audio.start), 0, Math.max(1, x(audio.end) - x(audio.start)), height);
  }
  const overview = Array.isArray(audio.overview) ? audio.overview : [];
  ctx.fillStyle = palette.referenceTrace;
  const clamp1 = (v) => Math.max(-1, Math.min(1, Number(v) || 0));
  for (let i = 0; i < overview.length; ++i) {
    // A bin is a [min, max] pair (or an object of the two, or one magnitude).
    const bin = overview[i];
    const pair = Array.isArray(bin) ? bin : bin && typeof bin === "object" ? Object.values(bin) : [-Math.abs(bin), Math.abs(bin)];
    const lo = clamp1(pair[0]), hi = clamp1(pair[1]);
    const px = (i / overview.length) * width;
    const top = height / 2 - (Math.max(lo, hi) * height) / 2;
    ctx.fillRect(px, top, Math.max(1, width / overview.length), Math.max(1, (Math.abs(hi - lo) * height) / 2));
  }
  const marks = (list, colour, h) => {
    if (!Array.isArray(list))
      return;
    ctx.fillStyle = colour;
    for (const t of list)
      if (Number.isFinite(Number(t)))
        ctx.fillRect(x(t), 0, 1, h);
  };
  marks(audio.beats, palette.grid, height);
  marks(audio.bars, palette.textDim, height);
  marks(audio.refinedBars, palette.text, height / 4);
}
