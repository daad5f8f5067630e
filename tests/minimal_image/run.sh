#!/usr/bin/env bash
# run.sh [--root-only] [build dir]: makes a station of a fresh minimal Debian 12 root, one made
# without recommended packages, with the station role (deploy/ansible/station.yml through
# Ansible's chroot connection, as an image builder does; docs/deploy.md's by-hand steps are
# that role in words), and starts the console there on a private X screen with openbox against
# the station simulators. Before that, a play with a bad web app URL must fail with the
# console's own message and change nothing in the root; after it, a second run of the role
# must report nothing changed; at the end the root is booted with systemd-nspawn (boot.sh). Checks from the screen's pixels that the
# boot screen draws its Chinese as glyphs (and, as a control, as no glyphs once the package's
# Chinese font is hidden from fontconfig), and that the web app loads after "下一步". This is
# what proves the package's Depends complete: nothing but the package and what it depends on
# is in the root. Ends with the time each step took and "N passed, M failed".
#
# Needs root (mmdebstrap, chroot, namespaces), mmdebstrap, Ansible, Xvfb, openbox, xdotool,
# ImageMagick and Node on this machine; scripts/setup.sh installs them. The package is made from the build
# dir's console with cpack (default build/, as the test command builds it).
#
# Cache: NIMBRA_MINIMAL_CACHE (default /var/cache/nimbra-minimal-image) keeps the root with the
# package's dependencies and the role's packages installed (and the package removed again) as
# root-<key>, the key naming the package's Depends, the role's package lists and this script:
# a changed Depends makes a fresh root. The root has python3, all Ansible asks of a target. Every run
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

# --- the station role through the chroot connection (in the --install namespace) ----------
# play <log> [ansible-playbook option...]: station.yml on the root at $merged.
play() {
  local log=$1
  shift
  ANSIBLE_CONFIG="$src/deploy/ansible/ansible.cfg" ANSIBLE_HOME="$work/ansible-home" \
    ANSIBLE_LOCAL_TEMP="$work/ansible-home/tmp" ANSIBLE_NOCOLOR=1 ANSIBLE_FORCE_COLOR=0 \
    ansible-playbook -i "$work/inventory.yml" "$src/deploy/ansible/station.yml" "$@" >"$log" 2>&1
}
role_record() { # role_record <name> <ok?> [log]
  if [[ "$2" == true ]]; then echo "ok    $1" >>"$work/results"; else
    echo "FAIL  $1" >>"$work/results"
    [[ -n "${3:-}" ]] && grep -E 'FAILED|fatal|msg|changed:|PLAY RECAP|station-root' "$3" | tail -25 | sed 's/^/    /'
  fi
}
recap() { grep -E '^station-root +:' "$1"; }
role_runs() {
  cat >"$work/inventory.yml" <<INVENTORY
stations:
  hosts:
    station-root:
      ansible_connection: community.general.chroot
      ansible_host: $merged
  vars:
    nimbra_deb: $(ls "$work"/package/*.deb)
    nimbra_session: x11
    nimbra_settings_checker: $build/nimbra-device-console
    nimbra_admins: []
    nimbra_settings:
      NIMBRA_WEB_APP_URL: http://127.0.0.1:5173/
      NIMBRA_DEVICE_CONSOLE_ALLOW_INSECURE_HTTP: true
      NIMBRA_DEVICE_CONSOLE_TOUCH_REQUIRED: false
      NIMBRA_DEVICE_CONSOLE_ROTATION: normal
INVENTORY
  # A bad URL: the play ends with the console's words, and the root (the overlay's upper
  # layer holds every change made to it) is as it was.
  local before after
  before="$(find "$work/upper" -printf '%P %s %m %T@\n' | sort)"
  play "$work/role-bad-url.log" -e '{"nimbra_settings": {"NIMBRA_WEB_APP_URL": "http://h5.example.com/station"}}'
  local status=$?
  after="$(find "$work/upper" -printf '%P %s %m %T@\n' | sort)"
  role_record "the role refuses a bad URL with the console's message" \
    "$( ((status != 0)) && grep -q 'settings: remote H5 URL must use HTTPS' "$work/role-bad-url.log" && echo true || echo false)" \
    "$work/role-bad-url.log"
  role_record "the refused play changed nothing in the root" "$([[ "$before" == "$after" ]] && echo true || echo false)"
  [[ "$before" == "$after" ]] || diff <(echo "$before") <(echo "$after") | head -10 | sed 's/^/    /'

  timed "role: 1st run" play "$work/role-first.log"
  status=$?
  recap "$work/role-first.log"
  role_record "the role makes a station of a fresh minimal root" "$( ((status == 0)) && echo true || echo false)" "$work/role-first.log"
  ((status == 0)) || return 1
  timed "role: 2nd run" play "$work/role-second.log"
  status=$?
  recap "$work/role-second.log"
  role_record "a second run of the role changes nothing (changed=0)" \
    "$( ((status == 0)) && recap "$work/role-second.log" | grep -q ' changed=0 .*failed=0' && echo true || echo false)" \
    "$work/role-second.log"
  ((status == 0))
}

# --- in a mount namespace of its own: the overlay on the cached root, the role ------------
if [[ "${1:-}" == "--install" ]]; then
  root=$2 work=$3 build=$4
  merged="$work/merged"
  mkdir -p "$work/upper" "$work/overlay-work" "$merged"
  mount -t overlay overlay -o "lowerdir=$root,upperdir=$work/upper,workdir=$work/overlay-work" "$merged" || exit 1
  mount --rbind /dev "$merged/dev"
  mount -t tmpfs -o mode=1777 tmpfs "$merged/dev/shm"
  mount -t sysfs sysfs "$merged/sys"
  mount -t tmpfs -o mode=1777 tmpfs "$merged/tmp"
  mount -t proc proc "$merged/proc"
  cp /etc/resolv.conf "$merged/etc/resolv.conf"
  role_runs || exit 1
  # The station: a network of its own (only loopback: the simulators' fixed port 8080 meets
  # nobody else's) and a process tree of its own (whatever is left running ends with it).
  timed "station" unshare --net --pid --fork --kill-child -- "$0" --station "$merged" "$work"
  status=$?
  # The prepared root booted by its own systemd: the units the role set up start.
  timed "boot" "$here/boot.sh" "$merged" "$work" || status=1
  exit $status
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

fail() { echo "minimal-image: $*" >&2; echo "0 passed, 1 failed"; exit 1; }
((EUID == 0)) || fail "run as root (mmdebstrap, chroot and the namespaces need it)"
for tool in mmdebstrap ansible-playbook systemd-nspawn Xvfb openbox xdotool import node cpack; do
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

make_package() {
  (cd "$build" && cpack -B "$work/package") >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; return 1; }
  deb="$(ls "$work"/package/nimbra-device-console_*_"$arch".deb)"
}

arch="$(dpkg --print-architecture)"
timed "package" make_package || { report_times; fail "cpack could not make the package"; }

# The root with the package's dependencies and what the role installs (the X11 session,
# NetworkManager), so that a run downloads nothing of that: a minimal Debian 12 (Essential, apt,
# sudo and python3) told not to install recommended packages, into which the package is
# installed with apt; the package alone is removed again, so each run's role installs it afresh.
role_vars="$src/deploy/ansible/roles/nimbra_station/vars/main.yml"
role_packages="$(python3 -c 'import sys, yaml
v = yaml.safe_load(open(sys.argv[1]))
print(",".join(name for part in ("base", "clock", "x11", "network_manager", "wifi") for name in v["nimbra_packages_" + part]))' "$role_vars")" ||
  fail "could not read the role's packages from $role_vars"
depends="$(dpkg-deb -f "$deb" Depends)"
key="$(printf '%s\n%s\n' "$depends" "$role_packages" | cat - "$0" "$src/scripts/debian-root.sh" | sha256sum | cut -c1-16)"
root="$cache/root-$key"
make_root() {
  cached_root "$cache" "$key" "${NIMBRA_MINIMAL_ROOT_DAYS:-7}" minimal-image \
    --variant=apt --include="sudo,python3,$role_packages" \
    --customize-hook='printf "APT::Install-Recommends \"false\";\nAPT::Get::Assume-Yes \"true\";\n" >"$1/etc/apt/apt.conf.d/90station-image"' \
    --customize-hook="upload $deb /root/$(basename "$deb")" \
    --customize-hook='chroot "$1" sh -c "cd /root && DEBIAN_FRONTEND=noninteractive apt-get install -y ./*.deb"' \
    --customize-hook='chroot "$1" dpkg --purge nimbra-device-console' \
    --customize-hook='chroot "$1" apt-get clean' \
    --customize-hook='rm -f "$1"/root/*.deb'
}
timed "root" make_root >"$work/root.log" 2>&1 || { tail -30 "$work/root.log"; report_times; fail "the root could not be made"; }
grep -E '^minimal-image: ' "$work/root.log"
if $root_only; then report_times; exit 0; fi

unshare --mount --propagation private -- "$0" --install "$root" "$work" "$build"
status=$?
[[ -f "$work/results" ]] && cat "$work/results"
report_times
passed=$(grep -c '^ok ' "$work/results" 2>/dev/null)
failed=$(grep -c '^FAIL ' "$work/results" 2>/dev/null)
((status != 0 && ${failed:-0} == 0)) && failed=1
echo "${passed:-0} passed, ${failed:-0} failed"
((status == 0 && ${failed:-0} == 0))
