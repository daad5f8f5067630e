#!/usr/bin/env node
// Writes tests/url/data/nimbra_urltestdata.json: our own conformance cases (kiosk
// settings, allow-list look-alikes, hostile input) in the web-platform-tests format,
// with the expected results taken from the reference implementation. Review the diff of
// the output before committing it: the reference is the oracle, not the judge.
//   node tools/url-diff/make-own-cases.mjs
import { writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { URL as Reference } from "whatwg-url";

const here = dirname(fileURLToPath(import.meta.url));
const K = "https://kiosk.example/app/";

const groups = [
  ["Settings values as operators write them", [
    ["HTTPS://KIOSK.EXAMPLE:443", null],
    ["https://kiosk.example/app #main", null],
    ["https://kiosk.example/#/home?x=1", null],
    [" \t https://kiosk.example/ \n", null],
    ["\"https://kiosk.example/\"", null],
    ["'https://kiosk.example/\"", null],
    ["https://kiosk.example:0443/", null],
    ["wss://kiosk.example:443/", null],
    ["https://kiosk.example:65535/", null],
    ["https://kiosk.example:65536/", null],
    ["https://kiosk.example:-1/", null],
    ["https://kiosk.example:+1/", null],
    ["https://kiosk.example:1e3/", null],
    ["https://kiosk.example:99999999999999999999/", null],
    ["ftp://files.example/", null],
    ["mailto:ops@example.com", null],
    ["file:///etc/nimbra", null],
    ["file://kiosk/etc", null],
  ]],
  ["Credentials", [
    ["https://user@kiosk.example/", null],
    ["https://:secret@kiosk.example/", null],
    ["https://@kiosk.example/", null],
    ["https://:@kiosk.example/", null],
    ["https://a:b:c@kiosk.example/", null],
    ["https://a@b@kiosk.example/", null],
    ["https://user@/", null],
  ]],
  ["Local-network hosts in their many spellings", [
    ["http://127.1:8080/", null],
    ["http://0x7f000001/", null],
    ["http://2130706433/", null],
    ["http://0300.0250.1.20/", null],
    ["http://0xc0a80114/", null],
    ["http://192.168.1.20./", null],
    ["http://[::1]/", null],
    ["http://[0:0:0:0:0:0:0:1]:80/", null],
    ["http://[::ffff:127.0.0.1]/", null],
    ["http://[fc00::]/", null],
    ["http://[FE80::1]/", null],
    ["http://[fe80::1%25eth0]/", null],
    ["http://[::1]x/", null],
    ["http://1.2.3.4.5/", null],
    ["http://1.2.3.256/", null],
    ["http://0x100000000/", null],
    ["http://foo.1/", null],
    ["http://1.foo/", null],
    ["http://localhost/", null],
  ]],
  ["Allow-list look-alikes: the host is what the parser says, not what it looks like", [
    ["https://kiosk.example@evil.example/", null],
    ["https://evil.example#@kiosk.example/", null],
    ["https://evil.example\\@kiosk.example/", null],
    ["https://evil.example?@kiosk.example/", null],
    ["https://kiosk.example%2F.evil.example/", null],
    ["https://kiosk.example%00.evil/", null],
    ["https://kiosk.example%2e/", null],
    ["https://kiosk.example./", null],
    ["https://kiosk..example/", null],
    ["https://\uff2b\uff29\uff2f\uff33\uff2b\uff0eexample/", null],
    ["https://kiosk\u3002example/", null],
    ["https://k\u0131osk.example/", null],
    ["https://m\u00fcnchen.example/", null],
    ["https://xn--mnchen-3ya.example/", null],
    ["https://xn--kiosk-/", null],
    ["https://a\u200db.example/", null],
    ["https://kiosk.example:443@evil.example/", null],
    ["https:\\\\kiosk.example\\app", null],
    ["https:kiosk.example/app", null],
    ["https:/kiosk.example/app", null],
    ["https:///kiosk.example/app", null],
  ]],
  ["Navigation targets relative to the web app", [
    ["../../../../etc", K],
    ["//evil.example/", K],
    ["\\\\evil.example/", K],
    ["/\\evil.example/", K],
    ["https:evil.example", K],
    ["http:evil.example", K],
    ["%2e%2E/x", K],
    ["?q", K],
    ["#f", K],
    ["", K],
  ]],
  ["International labels past ICU's 1000-code-point Punycode limit", [
    ["http://" + "\u00e9".repeat(1000) + "/", null],
    ["http://" + "\u00e9".repeat(1001) + "/", null],
    ["https://" + "\u00c9".repeat(1001) + ".example/", null],
    ["https://kiosk." + "a\u00fc".repeat(700) + ".example/", null],
    ["https://xn--mnchen-3ya." + "\u00e9".repeat(1001) + "/", null],
    ["https://" + "\u{1f600}".repeat(1001) + "/", null],
    ["https://" + "\u00e9".repeat(1001) + "\u3002" + "\u00fc".repeat(1001) + "/", null],
    ["https://" + "\u00e9".repeat(1001) + "\ufffd/", null],
    ["https://" + "\u00e9".repeat(1001) + "\u05d0/", null],
    ["https://" + "\u00e9".repeat(1001) + "%/", null],
    ["https://" + "\u00e9".repeat(1001) + "\u200d/", null],
    // Encoding's integers would pass 31 bits: the reference refuses it, and so must we.
    ["http://" + "a".repeat(12400) + "\u{2a6d6}/", null],
  ]],
  ["Schemes the window may be asked to show", [
    ["about:blank", null],
    ["javascript:alert(1)", null],
    ["data:text/html,<script>alert(1)</script>", null],
    ["blob:https://kiosk.example/6f1c", null],
    ["nimbra://localhost/index.html", null],
    ["sc://\u00f1/", null],
    ["sc://a b/", null],
    ["sc:/x/../y", null],
  ]],
];

const fields = ["href", "protocol", "username", "password", "host", "hostname", "port",
  "pathname", "search", "hash"];
const out = ["Our own cases, in the web-platform-tests format; expected results from the " +
  "reference implementation (tools/url-diff/make-own-cases.mjs)."];
for (const [comment, cases] of groups) {
  out.push(comment);
  for (const [input, base] of cases) {
    const entry = { input, base };
    try {
      const u = new Reference(input, base ?? undefined);
      for (const f of fields) entry[f] = u[f];
    } catch {
      entry.failure = true;
    }
    out.push(entry);
  }
}
const file = join(here, "../../tests/url/data/nimbra_urltestdata.json");
writeFileSync(file, JSON.stringify(out, null, 2) + "\n");
console.log(`wrote ${out.filter((c) => typeof c === "object").length} cases to ${file}`);
