#!/usr/bin/env bash
# run.sh [--root-only] [build dir]: installs the console's package into a fresh minimal Debian 12 root, one
# made without recommended packages, the way docs/deploy.md tells a technician to (its steps
# marked "<!-- minimal-image: NAME -->" are run as written), and starts it there on a private
# X screen with openbox against the station simulators. Checks from the screen's pixels that the
# boot screen draws its Chinese as glyphs (and, as a control, as no glyphs once the package's
# Chinese font is hidden from fontconfig), and that the web app loads after "下一步". This is
# what proves the package's Depends complete: nothing but the package and what it depends on
# is in the root. Ends with the time each step took and "N passed, M failed".
#
# Needs root (mmdebstrap, chroot, namespaces), mmdebstrap, Xvfb, openbox, xdotool, ImageMagick
# and Node on this machine; scripts/setup.sh installs them. The package is made from the build
# dir's console with cpack (default build/, as the test command builds it).
#
# Cache: NIMBRA_MINIMAL_CACHE (default /var/cache/nimbra-minimal-image) keeps the root with the
# package's dependencies installed (and the package removed again) as root-<key>, the key
# naming the package's Depends and this script: a changed Depends makes a fresh root. Every run
# works on an overlay of it and throws the overlay away. NIMBRA_MINIMAL_ROOT_DAYS (default 7).
# --root-only makes (or finds) the root and stops: the test command has it made while other
# suites run, as most of its time is spent downloading and unpacking.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
src="$(cd "$here/../.." && pwd)"

# One line per step into $work/times: the steps run in three processes (see the end).
timed() { # timed <step name> <command...>
  local name=$1 began=$SECONDS
  shift
  "$@"
  local status=$?
  printf 'minimal-image: %-16s %5d s%s\n' "$name" $((SECONDS - began)) "$( ((status)) && echo "  FAILED")" >>"$work/times"
  return "$status"
}

# --- in a mount namespace of its own: the overlay on the cached root, the guide's steps ---
if [[ "${1:-}" == "--install" ]]; then
  root=$2 work=$3
  merged="$work/merged"
  mkdir -p "$work/upper" "$work/overlay-work" "$merged"
  mount -t overlay overlay -o "lowerdir=$root,upperdir=$work/upper,workdir=$work/overlay-work" "$merged" || exit 1
  mount --rbind /dev "$merged/dev"
  mount -t tmpfs -o mode=1777 tmpfs "$merged/dev/shm"
  mount -t sysfs sysfs "$merged/sys"
  mount -t tmpfs -o mode=1777 tmpfs "$merged/tmp"
  mount -t proc proc "$merged/proc"
  cp /etc/resolv.conf "$merged/etc/resolv.conf"
  cp "$work"/package/*.deb "$work"/steps/*.sh "$merged/root/"
  for step in kiosk-user install settings session; do
    echo "minimal-image: the guide's step \"$step\", as root in the root:"
    sed 's/^/    /' "$work/steps/$step.sh"
    timed "guide: $step" chroot "$merged" /usr/bin/env -i HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive \
      PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      bash -c "cd /root && bash -e $step.sh" >"$work/$step.log" 2>&1 ||
      { sed 's/^/    /' "$work/$step.log" | tail -20; exit 1; }
  done
  # The station: a network of its own (only loopback: the simulators' fixed port 8080 meets
  # nobody else's) and a process tree of its own (whatever is left running ends with it).
  timed "station" unshare --net --pid --fork --kill-child -- "$0" --station "$merged" "$work"
  exit $?
fi

# --- the station's side: X screen, simulators, the console (station.sh) ------------------
if [[ "${1:-}" == "--station" ]]; then
  station=$2 work=$3
  # shellcheck source=SCRIPTDIR/station.sh
  source "$here/station.sh"
  exit $?
fi

root_only=false
[[ "${1:-}" == "--root-only" ]] && { root_only=true; shift; }
build="$(realpath -m "${1:-$src/build}")"
# shellcheck source=SCRIPTDIR/../../scripts/debian-root.sh
source "$src/scripts/debian-root.sh"
cache="${NIMBRA_MINIMAL_CACHE:-/var/cache/nimbra-minimal-image}"
guide="$src/docs/deploy.md"

fail() { echo "minimal-image: $*" >&2; echo "0 passed, 1 failed"; exit 1; }
((EUID == 0)) || fail "run as root (mmdebstrap, chroot and the namespaces need it)"
for tool in mmdebstrap Xvfb openbox xdotool import node cpack; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/setup.sh installs it)"
done
[[ -x "$build/nimbra-device-console" ]] || fail "no console in $build: build it first (scripts/setup.sh)"

work="$(mktemp -d /var/tmp/nimbra-minimal-image.XXXXXX)"
cleanup() { rm -rf "$work"; }
trap cleanup EXIT
started=$SECONDS
report_times() {
  cat "$work/times" 2>/dev/null
  printf 'minimal-image: %-16s %5d s\n' "whole run" $((SECONDS - started))
}

# guide_step <name>: the commands of the guide's code block marked "<!-- minimal-image: name -->".
# The guide names the station's arm64 package; here the package is this machine's.
guide_step() {
  awk -v mark="<!-- minimal-image: $1 -->" '
    $0 == mark { armed = 1; next }
    armed && /^```/ { if (inside) exit; inside = 1; next }
    inside { print }' "$guide" | sed "s/_arm64\.deb/_${arch}.deb/g"
}

make_package() {
  (cd "$build" && cpack -B "$work/package") >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; return 1; }
  deb="$(ls "$work"/package/nimbra-device-console_*_"$arch".deb)"
}

arch="$(dpkg --print-architecture)"
timed "package" make_package || { report_times; fail "cpack could not make the package"; }
mkdir -p "$work/steps"
for step in kiosk-user install settings session; do
  guide_step "$step" >"$work/steps/$step.sh"
  [[ -s "$work/steps/$step.sh" ]] || fail "docs/deploy.md has no code block marked <!-- minimal-image: $step -->"
done

# The root with the package's dependencies: a minimal Debian 12 (Essential, apt and sudo, the
# guide's commands use it) told not to install recommended packages, into which the guide's
# install step installs the package; the package alone is removed again, so each run installs
# it afresh by the same step.
depends="$(dpkg-deb -f "$deb" Depends)"
key="$(printf '%s\n' "$depends" | cat - "$0" "$src/scripts/debian-root.sh" | sha256sum | cut -c1-16)"
root="$cache/root-$key"
make_root() {
  cached_root "$cache" "$key" "${NIMBRA_MINIMAL_ROOT_DAYS:-7}" minimal-image \
    --variant=apt --include=sudo \
    --customize-hook='printf "APT::Install-Recommends \"false\";\nAPT::Get::Assume-Yes \"true\";\n" >"$1/etc/apt/apt.conf.d/90station-image"' \
    --customize-hook="upload $deb /root/$(basename "$deb")" \
    --customize-hook="upload $work/steps/install.sh /root/install.sh" \
    --customize-hook='chroot "$1" sh -c "cd /root && DEBIAN_FRONTEND=noninteractive bash -e install.sh"' \
    --customize-hook='chroot "$1" dpkg --purge nimbra-device-console' \
    --customize-hook='chroot "$1" apt-get clean' \
    --customize-hook='rm -f "$1"/root/*.deb "$1/root/install.sh"'
}
timed "root" make_root >"$work/root.log" 2>&1 || { tail -30 "$work/root.log"; report_times; fail "the root could not be made"; }
grep -E '^minimal-image: ' "$work/root.log"
if $root_only; then report_times; exit 0; fi

unshare --mount --propagation private -- "$0" --install "$root" "$work"
status=$?
[[ -f "$work/results" ]] && cat "$work/results"
report_times
passed=$(grep -c '^ok ' "$work/results" 2>/dev/null)
failed=$(grep -c '^FAIL ' "$work/results" 2>/dev/null)
((status != 0 && ${failed:-0} == 0)) && failed=1
echo "${passed:-0} passed, ${failed:-0} failed"
((status == 0 && ${failed:-0} == 0))
