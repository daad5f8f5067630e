#!/usr/bin/env node
// Reads a screenshot (binary PPM, as `import -window root x.ppm` writes it) for the minimal
// image test. One JSON line on standard output:
//
//   screen.mjs glyphs FILE RRGGBB   the text painted in that colour, as glyph shapes: the band of
//                                   rows with the most such pixels, cut into runs at empty
//                                   columns; {ink, runs, distinct}. Chinese glyphs differ from
//                                   each other; the boxes drawn for a missing font are all alike.
//   screen.mjs count FILE RRGGBB    how many pixels have (nearly) that colour: {count}
//   screen.mjs colour FILE X Y      the pixel's colour: {colour: "#rrggbb"}
import { readFileSync } from 'node:fs';

// Close enough to the text's colour to be the inside of a stroke, not its blended edge.
const NEAR = 80;
// Two runs are the same shape when their sizes differ by at most this many pixels and at most
// this share of their ink differs: the same box drawn at another subpixel offset.
const SIZE_SLACK = 2;
const SAME_SHAPE = 0.3;

export function readPpm(bytes) {
  let at = 0;
  const token = () => {
    for (;;) {
      while (at < bytes.length && /\s/.test(String.fromCharCode(bytes[at]))) at++;
      if (bytes[at] !== 0x23) break; // '#': a comment up to the end of its line
      while (at < bytes.length && bytes[at] !== 0x0a) at++;
    }
    const begin = at;
    while (at < bytes.length && !/\s/.test(String.fromCharCode(bytes[at]))) at++;
    return bytes.subarray(begin, at).toString('latin1');
  };
  const magic = token();
  const width = Number(token());
  const height = Number(token());
  const max = Number(token());
  at++; // the one white space character before the pixels
  if (magic !== 'P6' || !(width > 0) || !(height > 0) || max !== 255) {
    throw new Error(`not an 8-bit binary PPM (${magic} ${width}x${height} max ${max})`);
  }
  const pixels = bytes.subarray(at, at + width * height * 3);
  if (pixels.length !== width * height * 3) throw new Error('the PPM ends early');
  return { width, height, pixels };
}

function parseColour(hex) {
  const match = /^#?([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(hex);
  if (!match) throw new Error(`not a colour: ${hex}`);
  return match.slice(1).map((part) => parseInt(part, 16));
}

function near(image, index, [r, g, b]) {
  const p = image.pixels;
  return Math.hypot(p[index * 3] - r, p[index * 3 + 1] - g, p[index * 3 + 2] - b) < NEAR;
}

export function countColour(image, colour) {
  let count = 0;
  for (let i = 0; i < image.width * image.height; i++) if (near(image, i, colour)) count++;
  return count;
}

function sameShape(a, b) {
  if (Math.abs(a.width - b.width) > SIZE_SLACK || Math.abs(a.height - b.height) > SIZE_SLACK) return false;
  let differing = 0;
  let ink = 0;
  for (let y = 0; y < Math.max(a.height, b.height); y++) {
    for (let x = 0; x < Math.max(a.width, b.width); x++) {
      const inA = x < a.width && y < a.height && a.bits[y * a.width + x];
      const inB = x < b.width && y < b.height && b.bits[y * b.width + x];
      if (inA || inB) ink++;
      if (inA !== inB) differing++;
    }
  }
  return ink === 0 || differing / ink <= SAME_SHAPE;
}

export function glyphShapes(image, colour) {
  const { width, height } = image;
  const inkAt = (x, y) => near(image, y * width + x, colour);
  const rowInk = Array.from({ length: height }, (_, y) => {
    let n = 0;
    for (let x = 0; x < width; x++) if (inkAt(x, y)) n++;
    return n;
  });
  // Bands of rows with ink; a gap of a few rows ends a band (one line of text).
  const bands = [];
  for (let y = 0; y < height; y++) {
    if (rowInk[y] === 0) continue;
    const last = bands.at(-1);
    if (last && y - last.bottom <= 3) {
      last.bottom = y;
      last.ink += rowInk[y];
    } else {
      bands.push({ top: y, bottom: y, ink: rowInk[y] });
    }
  }
  const band = bands.reduce((best, b) => (best === null || b.ink > best.ink ? b : best), null);
  if (band === null) return { ink: 0, runs: 0, distinct: 0 };

  const columnInk = (x) => {
    for (let y = band.top; y <= band.bottom; y++) if (inkAt(x, y)) return true;
    return false;
  };
  const shapes = [];
  for (let x = 0; x < width; x++) {
    if (!columnInk(x)) continue;
    const left = x;
    while (x + 1 < width && columnInk(x + 1)) x++;
    let top = band.bottom;
    let bottom = band.top;
    for (let y = band.top; y <= band.bottom; y++) {
      for (let c = left; c <= x; c++) {
        if (inkAt(c, y)) {
          top = Math.min(top, y);
          bottom = Math.max(bottom, y);
        }
      }
    }
    const shape = { width: x - left + 1, height: bottom - top + 1 };
    shape.bits = Array.from({ length: shape.width * shape.height }, (_, i) =>
      inkAt(left + (i % shape.width), top + Math.floor(i / shape.width)),
    );
    shapes.push(shape);
  }
  const kinds = [];
  for (const shape of shapes) if (!kinds.some((kind) => sameShape(kind, shape))) kinds.push(shape);
  return { ink: band.ink, runs: shapes.length, distinct: kinds.length };
}

function main([command, file, ...rest]) {
  const image = readPpm(readFileSync(file));
  if (command === 'glyphs') return glyphShapes(image, parseColour(rest[0]));
  if (command === 'count') return { count: countColour(image, parseColour(rest[0])) };
  if (command === 'colour') {
    const [x, y] = rest.map(Number);
    if (!(x >= 0 && x < image.width && y >= 0 && y < image.height)) throw new Error(`(${x}, ${y}) is off the screen`);
    const i = (y * image.width + x) * 3;
    const hex = [0, 1, 2].map((k) => image.pixels[i + k].toString(16).padStart(2, '0')).join('');
    return { colour: `#${hex}` };
  }
  throw new Error(`unknown command ${command}`);
}

if (import.meta.url === `file://${process.argv[1]}`) {
  try {
    console.log(JSON.stringify(main(process.argv.slice(2))));
  } catch (error) {
    console.error(`screen.mjs: ${error.message}`);
    process.exit(2);
  }
}
