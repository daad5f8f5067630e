#!/usr/bin/env node
// Writes data/https_urls.txt: 5000 ordinary https URLs of the kind a kiosk, its web app
// and its probe meet, from a fixed seed so the file never changes unless this does.
//   node bench/url/make_url_list.mjs
import { writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

let a = 20260720;
const random = () => {
  a = (a + 0x6d2b79f5) >>> 0;
  let t = a;
  t = Math.imul(t ^ (t >>> 15), t | 1);
  t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
};
const below = (n) => Math.floor(random() * n);
const pick = (list) => list[below(list.length)];

const words = ["app", "api", "static", "cdn", "www", "portal", "scan", "body", "posture",
  "report", "station", "device", "health", "clinic", "fitness", "measure", "assets", "img",
  "v1", "v2", "users", "sessions", "results", "download", "help", "docs", "login", "home",
  "index", "search", "list", "detail", "settings", "profile", "2024", "2025", "zh-CN", "en"];
const sites = ["example.com", "example.org", "nimbra-health.cn", "scan.example.net",
  "h5.bodyscan.example", "cdn.example.com", "api.example.io", "clinic.example.com.cn",
  "static.example.org", "ws.example.com"];
const extensions = ["", "", "", ".html", ".js", ".css", ".png", ".json", ".svg"];
const keys = ["id", "page", "q", "lang", "utm_source", "utm_medium", "ref", "token", "t", "sort"];

const lines = [];
for (let i = 0; i < 5000; i++) {
  let host = pick(sites);
  if (below(3) === 0) host = `${pick(words)}.${host}`;
  if (below(20) === 0) host = host.toUpperCase();
  if (below(40) === 0) host = `192.168.${below(256)}.${below(256)}`;
  const port = below(15) === 0 ? `:${pick([443, 8443, 8080, 3000])}` : "";
  const segments = [];
  for (let s = below(6); s > 0; s--) segments.push(pick(words));
  if (below(10) === 0) segments.push(`${pick(words)}%20${pick(words)}`);
  if (below(25) === 0) segments.push("体测报告");
  if (below(30) === 0) segments.push("..", pick(words));
  let url = `https://${host}${port}/${segments.join("/")}`;
  if (segments.length > 0) url += pick(extensions);
  if (below(3) === 0) {
    const params = [];
    for (let p = 1 + below(4); p > 0; p--) params.push(`${pick(keys)}=${below(100000)}`);
    url += `?${params.join("&")}`;
  }
  if (below(6) === 0) url += `#/${pick(words)}/${pick(words)}`;
  lines.push(url);
}
const out = join(dirname(fileURLToPath(import.meta.url)), "data", "https_urls.txt");
writeFileSync(out, lines.join("\n") + "\n");
console.log(`wrote ${lines.length} URLs to ${out}`);
