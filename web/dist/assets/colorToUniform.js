// Colours and scales of the page: the palette every view draws with, and the mapping between a
// parameter's real value and the normalised value in [0, 1] that the bridge carries. Pure
// logic, importable in node.

export const palette = Object.freeze({
  background: "#15171c",
  panel: "#1f232b",
  panelEdge: "#2c313b",
  header: "#0d0e11",
  text: "#e8eaee",
  textDim: "#8d94a1",
  accent: "#f0a53c",
  accentDim: "#7a5726",
  knobBody: "#2a2f38",
  knobTrack: "#3a404c",
  toggleOn: "#f0a53c",
  toggleOff: "#3a404c",
  error: "#ff5a5a",
  meterTrack: "#262a33",
  meterLit: "#4fd08a",
  meterHot: "#f0a53c",
  meterClip: "#ff5a5a",
  meterHold: "#e8eaee",
  rms: "#2e7d55",
  grid: "#2c313b",
  inputTrace: "#6f7a8c",
  outputTrace: "#f0a53c",
  referenceTrace: "#6fb7ff",
  responseTrace: "#b58cff",
  reduction: "#ff7a5a",
  dropHover: "#f0a53c",
});

/** The level meters' range in dB: the top and the bottom of a bar. */
export const meterRangeDb = Object.freeze({ top: 0, bottom: -60 });

/** The meter scale: for a bar of `height` pixel rows, the row (0 at the top) of the highest lit
    pixel for a level of `db`; `height` when nothing is lit. Levels at or above the top light the
    whole bar; a level that is not a number lights nothing. */
export function meterRow(db, height) {
  const level = Number(db);
  if (!Number.isFinite(level) && level !== Infinity)
    return height;
  const fraction = Math.min(1, Math.max(0, (level - meterRangeDb.bottom) / (meterRangeDb.top - meterRangeDb.bottom)));
  return height - Math.round(fraction * height);
}

/** The spectra's dB range (the analysers write -96 .. +12). */
export const spectrumRangeDb = Object.freeze({ top: 12, bottom: -96 });
/** The responses' dB range (tonal and saturation response), around 0 dB. */
export const responseRangeDb = 12;

/** The y of a value on a vertical scale from `top` (y 0) to `bottom` (y height), clamped. */
export function scaleY(value, top, bottom, height) {
  const v = Number.isFinite(value) ? value : bottom;
  const fraction = Math.min(1, Math.max(0, (top - v) / (top - bottom)));
  return fraction * height;
}

/** A readout's text: one decimal, or "-inf" at and below the floor of -100 dB (-300 for LUFS). */
export function readoutText(value, floor = -100) {
  const v = Number(value);
  if (!Number.isFinite(v) || v <= floor)
    return "-inf";
  return v.toFixed(1);
}

/** A "#rrggbb" colour as [r, g, b] in 0..255. */
export function colourBytes(hex) {
  const text = String(hex).replace(/^#/, "");
  return [0, 2, 4].map((i) => parseInt(text.slice(i, i + 2), 16));
}

/** A "#rrggbb" colour as [r, g, b] in 0..1. */
export function colorToUniform(hex) {
  return colourBytes(hex).map((byte) => byte / 255);
}

const clamp01 = (v) => (v < 0 ? 0 : v > 1 ? 1 : v);

/** The break points of the delay filters' piecewise logarithmic ranges. */
const breakPoints = {
  DELAY_HIGH_CUT: { f: [200, 300, 1000, 4000, 20000], p: [0, 0.132, 0.5, 0.9, 1] },
  DELAY_LOW_CUT: { f: [20, 100, 300, 600, 1000], p: [0, 0.08, 0.47, 0.82, 1] },
};

function piecewiseFrom(points, v) {
  const { f, p } = points;
  v = clamp01(v);
  for (let i = 1; i < p.length; ++i) {
    if (v <= p[i] || i === p.length - 1) {
      const t = (v - p[i - 1]) / (p[i] - p[i - 1]);
      return f[i - 1] * Math.pow(f[i] / f[i - 1], t);
    }
  }
  return f[f.length - 1];
}

function piecewiseTo(points, x) {
  const { f, p } = points;
  if (x <= f[0]) return 0;
  if (x >= f[f.length - 1]) return 1;
  for (let i = 1; i < f.length; ++i) {
    if (x <= f[i]) {
      const t = Math.log(x / f[i - 1]) / Math.log(f[i] / f[i - 1]);
      return p[i - 1] + t * (p[i] - p[i - 1]);
    }
  }
  return 1;
}

/** The value scale of one entry of "common/Parameters.json": { toNormalised(x), fromNormalised(v) }.
    FLOAT entries follow their range and "shape" (linear when none); CHOICE entries map index n to
    n / (count - 1); BOOL entries map false and true to 0 and 1. */
export function scaleOf(entry) {
  const type = entry && entry.type;
  if (type === "BOOL") {
    return {
      toNormalised: (x) => (x === true || Number(x) >= 0.5 ? 1 : 0),
      fromNormalised: (v) => v >= 0.5,
    };
  }
  if (type === "CHOICE") {
    const last = Math.max(1, (Array.isArray(entry.choices) ? entry.choices.length : 2) - 1);
    return {
      toNormalised: (n) => clamp01(Math.round(Number(n)) / last),
      fromNormalised: (v) => Math.round(clamp01(v) * last),
    };
  }
  const range = Array.isArray(entry && entry.range) ? entry.range : [0, 1];
  const s = Number(range[0]);
  const e = Number(range[1]);
  const shape = entry && entry.shape;
  const clampReal = (x) => Math.min(e, Math.max(s, x));
  const powerOf = { SQUARE: 2, CUBIC: 3, QUARTIC: 4 }[shape];
  if (powerOf !== undefined) {
    return {
      toNormalised: (x) => clamp01(Math.pow(clamp01((clampReal(x) - s) / (e - s)), 1 / powerOf)),
      fromNormalised: (v) => s + (e - s) * Math.pow(clamp01(v), powerOf),
    };
  }
  if (shape === "LOGARITHMIC") {
    return {
      toNormalised: (x) => clamp01((Math.pow(10, (clampReal(x) - s) / (e - s)) - 1) / 9),
      fromNormalised: (v) => s + (e - s) * Math.log10(9 * clamp01(v) + 1),
    };
  }
  if (shape === "LOG_RATIO") {
    const lo = Math.max(s, 1e-5);
    const hi = Math.max(e, lo + 1e-5);
    return {
      toNormalised: (x) => clamp01(Math.log(Math.min(hi, Math.max(lo, x)) / lo) / Math.log(hi / lo)),
      fromNormalised: (v) => lo * Math.pow(hi / lo, clamp01(v)),
    };
  }
  if (shape === "FILTERBANK_Q") {
    const lo = Math.min(1, s);
    const hi = Math.max(1, e);
    return {
      toNormalised: (x) => {
        x = Math.min(hi, Math.max(lo, x));
        return x <= 1 ? 0.5 * (x - lo) / (1 - lo) : 0.5 + 0.5 * Math.sqrt((x - 1) / (hi - 1));
      },
      fromNormalised: (v) => {
        v = clamp01(v);
        return v <= 0.5 ? lo + (1 - lo) * (v / 0.5) : 1 + (hi - 1) * Math.pow((v - 0.5) / 0.5, 2);
      },
    };
  }
  if (breakPoints[shape] !== undefined) {
    const points = breakPoints[shape];
    return { toNormalised: (x) => piecewiseTo(points, x), fromNormalised: (v) => piecewiseFrom(points, v) };
  }
  return {
    toNormalised: (x) => clamp01((clampReal(Number(x)) - s) / (e - s)),
    fromNormalised: (v) => s + (e - s) * clamp01(v),
  };
}

/** The plain default value of an entry as a number (bools as 0 or 1, texts read as numbers). */
export function defaultValueOf(entry) {
  const d = entry ? entry.default : undefined;
  if (typeof d === "number") return d;
  if (typeof d === "boolean") return d ? 1 : 0;
  if (typeof d === "string") {
    const n = parseFloat(d);
    return Number.isFinite(n) ? n : 0;
  }
  return 0;
}

/** The default's normalised value, computed from the entry's own range. */
export function normalisedDefaultOf(entry) {
  return scaleOf(entry).toNormalised(defaultValueOf(entry));
}

const unitText = { DB: " dB", PCT: " %", SEC: " s", FREQ: "", SAT_COLOR: "" };

/** A short text for a real value of a FLOAT entry, used until the native text arrives. */
export function formatValue(entry, x, decimals) {
  const places = Number.isInteger(decimals) ? decimals : Number.isInteger(entry && entry.inputDecimals) ? entry.inputDecimals : 1;
  return Number(x).toFixed(places) + (unitText[entry && entry.attributes] || "");
}
