#!/usr/bin/env bash
# setup.sh [build dir]: installs what a fresh Debian 12 machine lacks, then configures and
# builds the console (page included) with its tests and benchmarks.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"

packages=(
  # build
  cmake ninja-build pkg-config g++ libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev
  libbrotli-dev libcurl4-openssl-dev libssl-dev libicu-dev nlohmann-json3-dev libexpected-dev
  libgtest-dev libgmock-dev libbenchmark-dev ca-certificates nodejs npm
  # the on-screen keyboard's pinyin engine and its dictionary
  libgooglepinyin0-dev
  # the benchmarks' screen probe taps with real X input (XTest)
  libxtst-dev
  # the panel's sleep forces the X server's display power (DPMS) through libXext
  libxext-dev
  # and under wlroots compositors their output power management: wayland-scanner makes its
  # client code from the protocol's XML at build time (the tests' pointer under sway likewise)
  libwayland-bin libwayland-dev
  # the panel's off hours are tested on daylight-saving days of a real zone (Europe/Berlin):
  # a minimal Debian 12 has no time zone data
  tzdata
  # running on a machine without a display, looking at the window, and the test tools
  xvfb xauth openbox xdotool wmctrl x11-utils imagemagick fonts-noto-cjk chromium
  clang libclang-rt-14-dev openssl curl procps
  # the kiosk window under other sessions: xrandr for monitors on X11, Wayland compositors
  # (wlroots headless, weston's kiosk shell) and what looks at their outputs; Xorg's dummy
  # driver for an X screen of two monitors (Xvfb has a single RandR output)
  x11-xserver-utils weston cage sway grim wlr-randr xwayland xserver-xorg-video-dummy
  # the X11 session's screen turn and touch mapping, run against a real X server; Xephyr turns
  # its screen with xrandr (Xvfb and the dummy driver cannot), drawn into a window of the
  # test's X screen that plays the station's panel
  xinput xserver-xephyr
  # the Wi-Fi screen's tests: NetworkManager played by python3-dbusmock on a private system
  # bus of dbus-daemon's (below)
  python3-dbusmock
  # WebKit's web-process sandbox, which the console turns on (tests/e2e/wifi_join_test looks
  # into the sandboxed web processes); under a Wayland compositor GTK there reads the desktop's
  # settings through the settings portal (tests/e2e/weston_kiosk_test expects nothing on stderr)
  bubblewrap xdg-dbus-proxy xdg-desktop-portal-gtk
  # the web app's media: the decoders the package asks for, and ffmpeg to make test clips
  gstreamer1.0-libav gstreamer1.0-plugins-bad ffmpeg
  # the build roots of the arm64 lane (scripts/arm64/lane.sh) and of the minimal image test
  # (tests/minimal_image/run.sh), and the network namespaces they run in
  mmdebstrap iproute2
  # the units: systemd-analyze verify, and a private user manager that runs the user unit's
  # restart after its start limit (packaging/test/restart-after-start-limit.test.mjs)
  systemd
  # a private system bus for the control interface and its tool (tests/e2e/console_control_test,
  # tests/ctl)
  dbus-daemon
  # the inspector's port guard, the package's nftables rule, loaded in the control test's own
  # network namespace (tests/e2e/console_control_test)
  nftables
  # promtool: the example alert rules' tests and the metrics of a running and a stopped console
  # (packaging/test/metrics-timer.test.mjs, tests/e2e/console_control_test)
  prometheus
  # the station role and its playbooks (deploy/ansible), applied by the minimal image test
  # through the chroot connection: Debian's own Ansible, the one the fleet's admins run
  ansible
  # the same test boots the prepared root with its own systemd (tests/minimal_image/boot.sh)
  systemd-container
)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" || missing+=("$package")
done
# Node may come from elsewhere than Debian (as on CI); only ask apt for it when it is absent.
if command -v node >/dev/null && command -v npm >/dev/null; then
  missing=("${missing[@]/nodejs}"); missing=("${missing[@]/npm}")
fi
read -r -a missing <<<"${missing[*]}"
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo=""; [[ $(id -u) -eq 0 ]] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The URL differential test compares our parser with the reference implementation from npm.
if [[ ! -f "$root/tools/url-diff/node_modules/.package-lock.json" ||
      "$root/tools/url-diff/package-lock.json" -nt "$root/tools/url-diff/node_modules/.package-lock.json" ]]; then
  (cd "$root/tools/url-diff" && npm ci --force --no-audit --no-fund --loglevel=error)
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)"
