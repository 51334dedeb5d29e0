// The page's Canvas 2D drawing: knobs and the background of the control panels.
import { palette } from "./colorToUniform.js";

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
