#!/usr/bin/env bash
# check-package.sh [build dir]: builds the console for packaging, makes the .deb with cpack and
# checks what a station would get: control fields, file list, the unit (systemd-analyze
# verify), a DESTDIR install with another prefix, and that dpkg-shlibdeps produced the library
# dependencies. Ends with "N passed, M failed".
#
# A build dir that is configured already (scripts/build-package.sh's build-pkg/) is built as it
# is configured: none of its settings changes, so the next build-package.sh there (an update)
# builds the page from its source as before. An empty one is configured as build-package.sh
# does; NIMBRA_BUILD_PAGE=OFF with NIMBRA_PAGE_DIR then embeds a page built elsewhere.
#
# NIMBRA_PACKAGE_PREBUILT=1 takes the build dir as configured and built already (a cross
# build: scripts/arm64/lane.sh) and only packs and checks; NIMBRA_DEB_ARCH is then the
# package's architecture (default: this machine's).
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath -m "${1:-$root/build-pkg}")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
passed=0
failed=0

check() { # check <name> <command...>
  local name=$1; shift
  if "$@" >"$work/out" 2>&1; then
    passed=$((passed + 1)); echo "ok    $name"
  else
    failed=$((failed + 1)); echo "FAIL  $name"; sed 's/^/      /' "$work/out" | head -20
  fi
}

# Until the top-level CMakeLists.txt includes the packaging rules, hook them in at its end
# (include_guard keeps them single once it does).
if [[ -z "${NIMBRA_PACKAGE_PREBUILT:-}" ]]; then
  mkdir -p "$build"
  hook=()
  if ! grep -q 'cmake/packaging.cmake' "$root/CMakeLists.txt"; then
    echo "cmake_language(DEFER DIRECTORY \"\${CMAKE_SOURCE_DIR}\" CALL include \"$root/cmake/packaging.cmake\")" \
      >"$build/include-packaging.cmake"
    hook=(-DCMAKE_PROJECT_nimbra_device_console_INCLUDE="$build/include-packaging.cmake")
  fi
  # Configured once, never again here: a setting written into the cache of a build dir that
  # build-package.sh uses as well would stay there for its later builds.
  if [[ ! -f "$build/CMakeCache.txt" ]]; then
    page=(-DNIMBRA_BUILD_PAGE="${NIMBRA_BUILD_PAGE:-ON}")
    [[ -n "${NIMBRA_PAGE_DIR:-}" ]] && page+=(-DNIMBRA_PAGE_DIR="$NIMBRA_PAGE_DIR")
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "${hook[@]}" "${page[@]}" \
      -DNIMBRA_BUILD_TESTS=OFF -DNIMBRA_BUILD_BENCHMARKS=OFF \
      >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; echo "0 passed, 1 failed"; exit 1; }
  fi
  cmake --build "$build" --target nimbra-device-console -j2 >"$work/build.log" 2>&1 ||
    { tail -30 "$work/build.log"; echo "0 passed, 1 failed"; exit 1; }
fi
rm -f "$build"/nimbra-device-console_*.deb
(cd "$build" && cpack) >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; echo "0 passed, 1 failed"; exit 1; }

arch="${NIMBRA_DEB_ARCH:-$(dpkg --print-architecture)}"
deb="$build/nimbra-device-console_0.2.4_${arch}.deb"
field() { dpkg-deb -f "$deb" "$1"; }
equals() { [[ "$1" == "$2" ]] || { echo "got \"$1\", want \"$2\""; return 1; }; }
contains() { grep -qF -- "$2" <<<"$1" || { echo "\"$1\" lacks \"$2\""; return 1; }; }

check "package file is named for version and architecture" test -f "$deb"
check "Package" equals "$(field Package)" nimbra-device-console
check "Version" equals "$(field Version)" 0.2.4
check "Architecture" equals "$(field Architecture)" "$arch"
check "Section" equals "$(field Section)" misc
check "Description summary" equals "$(field Description | head -1)" "Body scanner diagnostics kiosk"
check "Depends names udev" contains "$(field Depends)" "udev"
check "Recommends NetworkManager, for the Wi-Fi screen" contains "$(field Recommends)" "network-manager"
check "Depends names the libav plugin, for MP4 video" contains "$(field Depends)" "gstreamer1.0-libav"
check "Depends names the system's TLS roots, which the window trusts" contains "$(field Depends)" "ca-certificates"
check "Depends names a Chinese font, the theme's first" contains "$(field Depends)" "fonts-noto-cjk | fonts-wqy-microhei"
check "Depends names the pinyin engine, whose dictionary the keyboard reads" contains "$(field Depends)" "libgooglepinyin0"
check "Depends names nftables, whose rule keeps the inspector's port to root" contains "$(field Depends)" "nftables"
check "Depends names bubblewrap, which sandboxes the web processes" contains "$(field Depends)" "bubblewrap"
check "Depends names xdg-dbus-proxy, the sandbox's session bus filter" contains "$(field Depends)" "xdg-dbus-proxy"
check "Depends has the WebKitGTK library from shlibdeps" contains "$(field Depends)" "libwebkit2gtk-4.1-0"
check "Depends has GTK 3 from shlibdeps" contains "$(field Depends)" "libgtk-3-0"

dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$work/files"
for path in /usr/bin/nimbra-device-console /usr/bin/nimbra-device-console-x11-rotate \
            /usr/bin/nimbra-device-console-ctl /usr/share/dbus-1/system.d/com.local.NimbraDeviceConsole.conf \
            /usr/lib/systemd/user/nimbra-device-console.service \
            /usr/lib/systemd/user/nimbra-device-console-retry.service \
            /usr/lib/systemd/system/nimbra-device-console-metrics.service \
            /usr/lib/systemd/system/nimbra-device-console-metrics.timer \
            /usr/lib/systemd/system/nimbra-device-console-inspector-guard.service \
            /usr/lib/systemd/system/nimbra-device-console-inspector.socket \
            /usr/lib/systemd/system/nimbra-device-console-inspector.service \
            /usr/share/nimbra-device-console/inspector-guard.nft \
            /usr/share/nimbra-device-console/examples/prometheus/nimbra-device-console.rules.yml \
            /usr/share/nimbra-device-console/console-not-running.xbm \
            /usr/share/nimbra-device-console/examples/nimbra-device-console-cage.service \
            /usr/share/nimbra-device-console/examples/nimbra-device-console-cage-retry.service \
            /usr/share/nimbra-device-console/examples/90-nimbra-touchscreen-rotation.rules \
            /usr/share/nimbra-device-console/device-console.env.example \
            /usr/share/doc/nimbra-device-console/deploy.md \
            /usr/share/nimbra-device-console/examples/openbox-autostart \
            /usr/share/nimbra-device-console/examples/xinitrc \
            /usr/share/nimbra-device-console/examples/openbox-rc.xml \
            /usr/share/polkit-1/rules.d/50-nimbra-device-console-wifi.rules \
            /usr/lib/sysusers.d/nimbra-device-console.conf; do
  check "ships $path" grep -qx -- "$path" "$work/files"
done
# Every file the guide's steps copy from the package must be there on an image that dropped
# /usr/share/doc: none of them may live under it.
guide="$root/docs/deploy.md"
copied="$(grep -oE '/usr/share/([a-z-]+/)?nimbra-device-console/[A-Za-z0-9._/-]+' "$guide" | grep -v '/deploy\.md$' | sort -u)"
check "the guide copies files of the package" test -n "$copied"
for path in $copied; do
  check "the guide's $path is in the package, outside /usr/share/doc" \
    bash -c "grep -qx -- '$path' '$work/files' && [[ '$path' != /usr/share/doc/* ]]"
done
check "ships nothing outside /usr" bash -c "! grep -v '^/usr/' '$work/files'"

mkdir -p "$work/root"
dpkg-deb -x "$deb" "$work/root"
declare -A machine=([amd64]="x86-64" [arm64]="ARM aarch64" [armhf]="ARM, EABI5")
check "binary is built for $arch" bash -c "file '$work/root/usr/bin/nimbra-device-console' | grep -qF '${machine[$arch]:-unknown}'"
check "binary is stripped" bash -c "file '$work/root/usr/bin/nimbra-device-console' | grep -q 'stripped' && ! file '$work/root/usr/bin/nimbra-device-console' | grep -q 'not stripped'"
unit="$work/root/usr/lib/systemd/user/nimbra-device-console.service"
check "unit starts /usr/bin/nimbra-device-console" grep -qx 'ExecStart=/usr/bin/nimbra-device-console' "$unit"
# systemd-analyze checks that ExecStart exists, so the copy it sees points into the unpacked tree.
mkdir -p "$work/unit"
sed "s|^ExecStart=/usr/bin/|ExecStart=$work/root/usr/bin/|" "$unit" >"$work/unit/nimbra-device-console.service"
# It reports bad values (RestartSec=banana) on its output but still exits 0.
verify_unit() { local out; out="$(systemd-analyze verify "$1" 2>&1)"; [[ -z "$out" ]] || { echo "$out"; return 1; }; }
check "unit passes systemd-analyze verify" verify_unit "$work/unit/nimbra-device-console.service"
# The retry unit beside it (its OnFailure= and PropagatesStopTo= name it, so verify sees both).
cp "$work/root/usr/lib/systemd/user/nimbra-device-console-retry.service" "$work/unit/"
check "retry unit passes systemd-analyze verify" verify_unit "$work/unit/nimbra-device-console-retry.service"
# The cage pair as a technician copies it; cage itself need not be on the build machine.
examples="$work/root/usr/share/nimbra-device-console/examples"
sed -e "s|/usr/bin/cage -d -r -r -r -- /usr/bin/env -u WATCHDOG_PID /usr/bin/nimbra-device-console|$work/root/usr/bin/nimbra-device-console|" \
  "$examples/nimbra-device-console-cage.service" >"$work/unit/nimbra-device-console-cage.service"
cp "$examples/nimbra-device-console-cage-retry.service" "$work/unit/"
# The metrics timer and its service, as system units.
system_unit="$work/root/usr/lib/systemd/system"
check "metrics unit runs the control tool" grep -qx \
  'ExecStart=/usr/bin/nimbra-device-console-ctl metrics /var/lib/prometheus/node-exporter/nimbra-device-console.prom' \
  "$system_unit/nimbra-device-console-metrics.service"
sed "s|^ExecStart=/usr/bin/|ExecStart=$work/root/usr/bin/|" "$system_unit/nimbra-device-console-metrics.service" \
  >"$work/unit/nimbra-device-console-metrics.service"
cp "$system_unit/nimbra-device-console-metrics.timer" "$work/unit/"
check "metrics unit passes systemd-analyze verify" verify_unit "$work/unit/nimbra-device-console-metrics.service"
check "metrics timer passes systemd-analyze verify" verify_unit "$work/unit/nimbra-device-console-metrics.timer"
check "postinst enables the metrics timer" bash -c \
  "dpkg-deb -I '$deb' postinst | grep -qx 'timer=nimbra-device-console-metrics.timer' && dpkg-deb -I '$deb' postinst | grep -q 'deb-systemd-helper enable'"
# The inspector's port guard, and the admins' socket and proxy to the port.
# The socket names its service, so verify sees all three at once.
inspector_units=(nimbra-device-console-inspector-guard.service nimbra-device-console-inspector.socket
                 nimbra-device-console-inspector.service)
for name in "${inspector_units[@]}"; do cp "$system_unit/$name" "$work/unit/"; done
for name in "${inspector_units[@]}"; do
  check "$name passes systemd-analyze verify" verify_unit "$work/unit/$name"
done
check "the guard loads the packaged rule" grep -qx \
  'ExecStart=/usr/sbin/nft -f /usr/share/nimbra-device-console/inspector-guard.nft' \
  "$system_unit/nimbra-device-console-inspector-guard.service"
if command -v nft >/dev/null && ((EUID == 0)); then
  check "the guard's rule reads as nft reads it" nft -c -f "$work/root/usr/share/nimbra-device-console/inspector-guard.nft"
fi
check "postinst enables the inspector's guard and socket" bash -c \
  "dpkg-deb -I '$deb' postinst | grep -qx 'inspector_units=\"nimbra-device-console-inspector-guard.service nimbra-device-console-inspector.socket\"'"
check "cage unit passes systemd-analyze verify" verify_unit "$work/unit/nimbra-device-console-cage.service"
check "cage retry unit passes systemd-analyze verify" verify_unit "$work/unit/nimbra-device-console-cage-retry.service"
check "root window note is a bitmap xsetroot reads" \
  grep -q '^#define console_not_running_width' "$work/root/usr/share/nimbra-device-console/console-not-running.xbm"

# The admin group the bus policy names exists once the package is in: from its sysusers file, and
# made by its preinst before the policy is unpacked (dbus-daemon drops a rule of an unknown group).
check "the sysusers file makes the group nimbra-admin" bash -c "
  mkdir -p '$work/sysroot/etc' && systemd-sysusers --root='$work/sysroot' '$work/root/usr/lib/sysusers.d/nimbra-device-console.conf' &&
  grep -q '^nimbra-admin:x:[0-9]*:\$' '$work/sysroot/etc/group'"
check "the package has preinst and postinst" bash -c "dpkg-deb -I '$deb' preinst | grep -q nimbra-admin && dpkg-deb -I '$deb' postinst | grep -q ReloadConfig"
if ((EUID == 0)); then
  # On a copy of this machine's /etc, in a mount namespace of its own: the real script, run as
  # dpkg runs it before unpacking.
  # The propagation is made private inside, where it can be: in a build root whose / is no
  # mount of its own (the arm64 lane's), unshare cannot change it and would give up.
  check "preinst makes the group before the policy is unpacked, and again finds it" unshare -m --propagation unchanged bash -c "
    mount --make-rprivate / 2>/dev/null
    cp -a /etc '$work/etc' && mount --bind '$work/etc' /etc || exit 1
    if getent group nimbra-admin >/dev/null; then groupdel nimbra-admin || exit 1; fi
    dpkg-deb --ctrl-tarfile '$deb' | tar -x -C '$work' ./preinst &&
    sh '$work/preinst' install && getent group nimbra-admin && sh '$work/preinst' upgrade 0.2.4 &&
    [ \"\$(grep -c '^nimbra-admin:' /etc/group)\" = 1 ]"
fi

DESTDIR="$work/stage" cmake --install "$build" --prefix /opt/nimbra >/dev/null 2>&1
check "install with another prefix points the unit there" \
  grep -qx 'ExecStart=/opt/nimbra/bin/nimbra-device-console' "$work/stage/opt/nimbra/lib/systemd/user/nimbra-device-console.service"

echo "$passed passed, $failed failed"
((failed == 0))
