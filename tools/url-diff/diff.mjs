#!/usr/bin/env node
// Differential test of the kiosk's C++ URL parser against the reference implementation
// of the URL Standard (npm whatwg-url). Mutates the web-platform-tests inputs with a
// fixed seed, runs every URL through both, and fails on any href/failure disagreement
// not explained in known-differences.json. Node's own URL is reported as a second
// opinion only: it lags the Standard on some cases.
//
//   node diff.mjs --cli <path to url_cli> [--count N] [--seed S] [--data urltestdata.json]
//
// Exit status: 0 agreement, 1 unexplained disagreements, 77 reference not installed.

import { spawnSync } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));

function option(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

const cli = option("cli", null);
const count = Number(option("count", "200000"));
const seed = Number(option("seed", "20260720"));
const dataPath = option("data", join(here, "../../tests/url/data/urltestdata.json"));
const reportPath = option("report", null);
if (!cli) {
  console.error("usage: node diff.mjs --cli <url_cli> [--count N] [--seed S]");
  process.exit(2);
}

let Reference;
try {
  ({ URL: Reference } = await import("whatwg-url"));
} catch {
  console.error(`whatwg-url is not installed: run "npm ci --force" in ${here}`);
  process.exit(77);
}

// mulberry32: small, fast and the same on every machine.
function rng(s) {
  let a = s >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
const random = rng(seed);
const below = (n) => Math.floor(random() * n);
const pick = (list) => list[below(list.length)];

// Pieces that sit on the parser's decision points.
const alphabet = [
  "/", "\\", ":", "@", ".", "..", "%", "?", "#", "[", "]", " ", "\t", "\n", "\r", "\0",
  "\x01", "\x1f", "\x7f", "a", "Z", "0", "1", "9", "x", "0x", "08", "%2e", "%2E", "%2e%2e",
  "%41", "%00", "%ff", "%zz", "%25", "ß", "é", "ı", "\u00ad", "\u200c", "\u200d", "\u3002",
  "\uff0e", "\ufeff", "\u00a0", "\u2028", "\ufffd", "\u{1f600}", "\u0338", "xn--",
  "xn--a", "::", "::1", "^", "|", "`", "{", "}", "<", ">", "\"", "'", "=", ";", "&", "+",
  "-", "_", "~", "!", "$", "*", "(", ")", ",", "file:", "http:", "https:", "sc:", "//",
  "C:", "c|", "localhost", "127.0.0.1", "[::1]", ":80", ":65536", "\u0661", "\uff21",
];
const schemes = ["http", "https", "ws", "wss", "ftp", "file", "sc", "mailto", "javascript",
  "data", "blob", "non-spec", "HTTP", "FiLe"];

function ipv4ish() {
  const parts = [];
  const n = 1 + below(5);
  for (let i = 0; i < n; i++) {
    const v = below(3) === 0 ? below(4294967296 * 2) : below(300);
    const form = below(4);
    parts.push(form === 0 ? `0x${v.toString(16)}` : form === 1 ? `0${v.toString(8)}` :
      form === 2 ? `${v}` : `${below(10)}`);
  }
  return parts.join(".") + (below(5) === 0 ? "." : "");
}

function ipv6ish() {
  const pieces = [];
  const n = below(10);
  for (let i = 0; i < n; i++) {
    const r = below(6);
    pieces.push(r === 0 ? "" : r === 1 ? `${below(256)}.${below(256)}.${below(300)}.${below(256)}`
      : below(0x20000).toString(16));
  }
  let s = pieces.join(":");
  if (below(3) === 0) {
    const at = below(s.length + 1);
    s = s.slice(0, at) + "::" + s.slice(at);
  }
  return `[${s}]`;
}

function encodeSome(cps) {
  return cps.map((cp) => (below(6) === 0
    ? Array.from(new TextEncoder().encode(cp), (b) => `%${b.toString(16).padStart(2, "0")}`).join("")
    : cp));
}

function mutate(input, inputs) {
  let cps = Array.from(input);  // code points, so surrogate pairs stay whole
  const rounds = 1 + below(4);
  for (let r = 0; r < rounds; r++) {
    const at = below(cps.length + 1);
    switch (below(8)) {
      case 0: cps.splice(at, 0, ...Array.from(pick(alphabet))); break;
      case 1: cps.splice(at, 1 + below(3)); break;
      case 2: cps.splice(at, 1, ...Array.from(pick(alphabet))); break;
      case 3: {  // splice a piece of another input
        const other = Array.from(pick(inputs));
        const from = below(other.length + 1);
        cps.splice(at, below(4), ...other.slice(from, from + 1 + below(12)));
        break;
      }
      case 4: cps = encodeSome(cps).flatMap((s) => Array.from(s)); break;
      case 5: cps = Array.from(`${pick(schemes)}://${below(2) ? ipv4ish() : ipv6ish()}` +
        `${below(2) ? ":" + below(70000) : ""}/${cps.slice(at).join("")}`); break;
      case 6: cps = cps.map((c) => (below(4) === 0 ? c.toUpperCase() : c)); break;
      default: cps.splice(at, 0, ...Array.from(pick(alphabet) + pick(alphabet))); break;
    }
  }
  return cps.join("");
}

function referenceHref(input, base) {
  try {
    return new Reference(input, base ?? undefined).href;
  } catch {
    return null;
  }
}

function nodeHref(input, base) {
  try {
    return new URL(input, base ?? undefined).href;
  } catch {
    return null;
  }
}

const data = JSON.parse(readFileSync(dataPath, "utf8")).filter((c) => typeof c === "object");
const inputs = data.map((c) => c.input);
const bases = [...new Set(data.map((c) => c.base).filter((b) => b !== null))];

const cases = data.map((c) => ({ input: c.input, base: c.base }));
while (cases.length < count) {
  const base = below(3) === 0 ? null : pick(bases);
  cases.push({ input: mutate(pick(inputs), inputs), base });
}

// Labels around ICU's 1000-code-point Punycode limit, past which our parser encodes labels
// itself. Their own generator leaves the stream of cases above as it was.
{
  const next = rng(seed + 1);
  const under = (n) => Math.floor(next() * n);
  const common = ["\u00e9", "\u00fc", "a", "\u00c9"];
  const rare = ["\u00df", "\u0131", "\u{1f600}", "-", "\u00ad", "\u200c", "\u200d", "\u3002", ".",
    "\u0338", "\u05d0", "\u0661", "xn--", "\uff21", "%", "%c3%a9", "\ufffd", "!", "1", "\u2488"];
  for (let i = 0; i < 400; i++) {
    const length = [999, 1000, 1001, 1002, 1200, 2500][under(6)];
    const cps = [];
    while (cps.length < length) {
      cps.push(...Array.from(under(200) === 0 ? rare[under(rare.length)] : common[under(common.length)]));
    }
    const scheme = ["http", "https", "wss", "file", "sc"][under(5)];
    const before = under(3) === 0 ? "kiosk." : under(4) === 0 ? "xn--mnchen-3ya." : "";
    const after = under(2) === 0 ? ".example" : "";
    cases.push({ input: `${scheme}://${before}${cps.join("")}${after}/p`, base: null });
  }
}

const started = process.hrtime.bigint();
const requests = cases.map((c) => JSON.stringify(c)).join("\n") + "\n";
const run = spawnSync(cli, [], { input: requests, maxBuffer: 1 << 30, encoding: "utf8" });
if (run.status !== 0) {
  console.error(`${cli} failed: status ${run.status} ${run.signal ?? ""}\n${run.stderr}`);
  process.exit(1);
}
const ours = run.stdout.split("\n").filter((l) => l.length > 0).map((l) => JSON.parse(l));
if (ours.length !== cases.length) {
  console.error(`${cli} answered ${ours.length} of ${cases.length} lines`);
  process.exit(1);
}

const known = JSON.parse(readFileSync(join(here, "known-differences.json"), "utf8")).cases;
const explained = new Map(known.map((k) => [`${k.input}\u0000${k.base}`, k.reason]));

const unexplained = [];
let explainedSeen = 0, nodeDisagrees = 0, failures = 0;
for (let i = 0; i < cases.length; i++) {
  const { input, base } = cases[i];
  const expected = referenceHref(input, base);
  const actual = ours[i].failure ? null : ours[i].href;
  if (actual === null) failures++;
  if (nodeHref(input, base) !== expected) nodeDisagrees++;
  if (expected === actual) continue;
  if (explained.has(`${input}\u0000${base}`)) {
    explainedSeen++;
    continue;
  }
  unexplained.push({ input, base, expected: expected ?? "failure", actual: actual ?? "failure" });
}
const seconds = Number(process.hrtime.bigint() - started) / 1e9;

console.log(`compared ${cases.length} URLs (seed ${seed}; ${cases.length - failures} parse, ` +
  `${failures} fail) in ${seconds.toFixed(1)} s: ` +
  `${unexplained.length} unexplained disagreements, ${explainedSeen} explained; ` +
  `Node's built-in URL disagrees with the reference on ${nodeDisagrees}`);
for (const d of unexplained.slice(0, 100)) console.log(JSON.stringify(d));
if (unexplained.length > 100) console.log(`... and ${unexplained.length - 100} more`);
if (reportPath) writeFileSync(reportPath, JSON.stringify(unexplained, null, 1));
process.exit(unexplained.length === 0 ? 0 : 1);
