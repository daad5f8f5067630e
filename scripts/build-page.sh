#!/usr/bin/env bash
# build-page.sh <out dir>: installs the page's locked npm packages when they are missing or
# stale, then builds the page into <out dir>. Run from web/.
set -euo pipefail
out="$1"
cd "$(dirname "$0")/../web"
if [[ ! -f node_modules/.package-lock.json || package-lock.json -nt node_modules/.package-lock.json ]]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
npm run --silent build -- --outDir "$out" --emptyOutDir
