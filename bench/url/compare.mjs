#!/usr/bin/env node
// Puts the C++ parser's speed next to Node's built-in URL on the same inputs: the
// conformance inputs (bases parsed once beforehand on both sides) and the ordinary
// https URL list. Prints URLs per second for both and the ratio.
//
//   node bench/url/compare.mjs --bench <path to url_bench> [--seconds 2]

import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const option = (name, fallback) => {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
};
const bench = option("bench", null);
const seconds = Number(option("seconds", "2"));
if (!bench) {
  console.error("usage: node compare.mjs --bench <url_bench> [--seconds 2]");
  process.exit(2);
}

const wpt = JSON.parse(readFileSync(join(here, "../../tests/url/data/urltestdata.json"), "utf8"))
  .filter((c) => typeof c === "object")
  .map((c) => ({ input: c.input, base: c.base === null ? undefined : new URL(c.base) }));
const https = readFileSync(join(here, "data/https_urls.txt"), "utf8").split("\n")
  .filter((l) => l.length > 0).map((input) => ({ input, base: undefined }));

function nodeRate(cases) {
  let sink = 0;
  const round = () => {
    for (const { input, base } of cases) {
      try {
        sink += new URL(input, base).href.length;
      } catch {
        sink += 1;
      }
    }
  };
  for (let i = 0; i < 20; i++) round();  // warm up the JIT
  let rounds = 0;
  const start = process.hrtime.bigint();
  let elapsed = 0;
  while (elapsed < seconds) {
    round();
    rounds++;
    elapsed = Number(process.hrtime.bigint() - start) / 1e9;
  }
  if (sink === 0) console.log("");
  return (rounds * cases.length) / elapsed;
}

const report = JSON.parse(execFileSync(bench, [
  "--benchmark_format=json", `--benchmark_min_time=${seconds}`,
], { encoding: "utf8", maxBuffer: 1 << 26 }));
const ours = Object.fromEntries(report.benchmarks.map((b) => [b.name.split("/")[0], b.items_per_second]));

const rows = [
  ["conformance inputs", wpt.length, ours.BM_ParseWptInputs, nodeRate(wpt)],
  ["https URL list", https.length, ours.BM_ParseHttpsUrls, nodeRate(https)],
];
const fmt = (n) => Math.round(n).toLocaleString("en-US").padStart(12);
// Both sides are wall-clock rates, so a busy machine slows both alike.
console.log(`Node ${process.version}; ${report.context.num_cpus} CPUs, load average ` +
  `${(report.context.load_avg ?? []).map((x) => x.toFixed(1)).join(" ")}`);
console.log("inputs                  count    ours URL/s    Node URL/s   ours/Node");
for (const [name, count, c, n] of rows) {
  console.log(`${name.padEnd(20)} ${String(count).padStart(8)} ${fmt(c)}  ${fmt(n)}   ${(c / n).toFixed(2)}x`);
}
