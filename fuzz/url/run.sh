#!/bin/sh
# Builds the URL parser's libFuzzer target with clang (ASan + UBSan) and runs it.
#
#   fuzz/url/run.sh [seconds]      default 30; BUILD_DIR (default /tmp/nimbra-url-fuzz)
#
# The seed corpus is every input of the URL conformance data and of our own cases, alone and
# with its base.
# Exit status is libFuzzer's: 0 when it found nothing.
set -eu

seconds=${1:-30}
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-/tmp/nimbra-url-fuzz}
clangxx=${CLANGXX:-clang++-14}
command -v "$clangxx" >/dev/null 2>&1 || clangxx=clang++

mkdir -p "$build/corpus" "$build/seeds" "$build/artifacts"
"$clangxx" -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -fno-omit-frame-pointer -I"$root/src" \
  "$root"/src/url/*.cpp "$root/fuzz/url/url_fuzzer.cpp" \
  $(pkg-config --cflags --libs icu-uc) -o "$build/url_fuzzer"

node -e '
  const fs = require("fs");
  const [dir, ...files] = process.argv.slice(1);
  let n = 0;
  for (const data of files) {
    for (const c of JSON.parse(fs.readFileSync(data, "utf8"))) {
      if (typeof c !== "object") continue;
      fs.writeFileSync(`${dir}/seed-${n++}`, c.input);
      if (c.base !== null) fs.writeFileSync(`${dir}/seed-${n++}`, `${c.input}\n\n${c.base}`);
    }
  }
' "$build/seeds" "$root/tests/url/data/urltestdata.json" "$root/tests/url/data/nimbra_urltestdata.json"

exec "$build/url_fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$build/artifacts/" "$build/corpus" "$build/seeds"
