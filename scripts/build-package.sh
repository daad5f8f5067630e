#!/usr/bin/env bash
# build-package.sh [build dir]: builds the station's Debian package on the machine it runs on,
# a station (arm64) or any Debian 12: installs only what building needs (compilers, CMake and
# the console's -dev libraries; no browsers, compositors or test tools, unlike setup.sh), then a
# Release build of the console alone and cpack. Prints the package's path last.
#
# The page is built with Vite, which needs Node >= 20.19 with npm; Debian 12's own nodejs is 18,
# so Node comes from nodejs.org or NodeSource and is checked, not installed, here.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath -m "${1:-$root/build-pkg}")"

node -e 'const [a, b] = process.versions.node.split(".").map(Number);
         process.exit(a > 20 || (a === 20 && b >= 19) ? 0 : 1)' 2>/dev/null && command -v npm >/dev/null || {
  echo "build-package: the page needs Node >= 20.19 with npm (found $(node --version 2>/dev/null || echo none));" \
    "Debian 12's nodejs is 18: install Node 20.19 or later from nodejs.org or NodeSource" >&2
  exit 1
}

packages=(
  cmake ninja-build pkg-config g++ file dpkg-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev libbrotli-dev libcurl4-openssl-dev
  libssl-dev libicu-dev nlohmann-json3-dev libexpected-dev libgooglepinyin0-dev
)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" || missing+=("$package")
done
if ((${#missing[@]})); then
  echo "build-package: installing ${missing[*]}"
  sudo=""; [[ $(id -u) -eq 0 ]] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The page is built from its source every time, whatever an earlier configure of this folder
# left in its cache (a package check of an older release set NIMBRA_BUILD_PAGE=OFF there, and
# every update after it packed the page of that day).
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNIMBRA_BUILD_PAGE=ON \
  -DNIMBRA_BUILD_TESTS=OFF -DNIMBRA_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" --target nimbra-device-console -j"$(nproc)"
rm -f "$build"/nimbra-device-console_*.deb
(cd "$build" && cpack >/dev/null)
ls "$build"/nimbra-device-console_*.deb
