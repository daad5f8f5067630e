#!/usr/bin/env bash
# enter.sh [--no-binfmt] <root> <source dir> <build dir> <ccache dir> <command...>: runs the
# command as root inside the build root, in namespaces of its own so that nothing it does
# reaches the machine:
#   user + mount: the arm64 binfmt registration (kernel 6.7 and later give each user namespace
#                 its own binfmt_misc) and every mount below exist only here;
#   network:      only a loopback of its own, so the tests' fixed port 8080 and the X servers'
#                 sockets never meet the machine's or another run's;
#   pid:          whatever the tests leave running ends with the namespace.
# --no-binfmt leaves the registration out: a build alone needs none (CMake starts its arm64
# tools through qemu-aarch64-static itself), only the tests do, whose WebKit starts arm64
# helper processes by exec; so building the package works on older kernels (Debian 12's 6.1).
# Run by lane.sh through unshare (see there); expects to be in those namespaces already.
set -euo pipefail
binfmt=true
[[ "$1" == "--no-binfmt" ]] && { binfmt=false; shift; }
root=$1 src=$2 build=$3 ccache=$4
shift 4

if $binfmt; then
  mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc 2>/dev/null || {
    echo "enter.sh: no binfmt_misc of this user namespace's own (it needs Linux 6.7 or later;" \
      "this is $(uname -r)); arm64 tests cannot run without touching the machine's" >&2
    exit 1
  }
  # F: the interpreter is opened now, so arm64 programs start through it inside the chroot too.
  qemu="$root/usr/bin/qemu-aarch64-static"
  printf '%s' ":qemu-aarch64:M::\x7f\x45\x4c\x46\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00:\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:$qemu:OCF" \
    >/proc/sys/fs/binfmt_misc/register
fi

mount --rbind /dev "$root/dev"
mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
mount -t proc proc "$root/proc"
mount -t sysfs sysfs "$root/sys"
mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
# The machine's Node (>= 20.19, which lane.sh checked) in place of Debian's 18, too old for the
# URL differential test's reference parser: the simulators and that test run on the Node every
# other run uses.
mount --bind "$(command -v node)" "$root/usr/bin/node"
for pair in "$src:/src" "$build:/build" "$ccache:/ccache"; do
  mkdir -p "$root${pair#*:}"
  mount --bind "${pair%%:*}" "$root${pair#*:}"
done

exec chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM="${TERM:-dumb}" \
  PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin CCACHE_DIR=/ccache CI="${CI:-}" \
  NIMBRA_TEST_TIME_SCALE="${NIMBRA_TEST_TIME_SCALE:-}" \
  bash -c 'ip link set lo up && exec "$@"' enter "$@"
