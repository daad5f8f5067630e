#!/usr/bin/env bash
# root-setup.sh <packages file>: runs inside the lane's fresh build root (mmdebstrap's customize
# step, arm64 already added) and installs the packages the file lists.
#
# Debian 12's libsoup-3.0-dev:arm64 needs libsysprof-capture-4-dev, which only
# libsysprof-4-dev provides; that one's dependencies end at python3:arm64, which cannot be
# installed beside the build machine's python3. The capture part is a static library with
# its headers and .pc file and needs nothing else, so it is repacked from Debian's own
# libsysprof-4-dev:arm64 (downloaded and checked by apt) into a package of that name.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
packages_file="$1"

apt-get update -qq
work="$(mktemp -d)"
(cd "$work" && apt-get download -qq libsysprof-4-dev:arm64)
dpkg-deb -R "$work"/libsysprof-4-dev_*_arm64.deb "$work/full"
version="$(dpkg-deb -f "$work"/libsysprof-4-dev_*_arm64.deb Version)"
pkg="$work/capture"
mkdir -p "$pkg/DEBIAN" "$pkg/usr/include" "$pkg/usr/lib/aarch64-linux-gnu/pkgconfig"
cp -a "$work/full/usr/include/sysprof-4" "$pkg/usr/include/"
cp -a "$work/full/usr/lib/aarch64-linux-gnu/libsysprof-capture-4.a" "$pkg/usr/lib/aarch64-linux-gnu/"
cp -a "$work/full/usr/lib/aarch64-linux-gnu/pkgconfig/sysprof-capture-4.pc" \
  "$pkg/usr/lib/aarch64-linux-gnu/pkgconfig/"
cat >"$pkg/DEBIAN/control" <<CONTROL
Package: libsysprof-capture-4-dev
Version: $version
Architecture: arm64
Multi-Arch: same
Section: libdevel
Priority: optional
Conflicts: libsysprof-4-dev
Maintainer: Nimbra station team <station@nimbra.invalid>
Description: sysprof capture library (static), repacked from libsysprof-4-dev
 The capture part of libsysprof-4-dev only, which libsoup-3.0-dev needs; repacked so
 that it installs without python3:arm64.
CONTROL
dpkg-deb --root-owner-group --build "$pkg" "$work/libsysprof-capture-4-dev_${version}_arm64.deb" >/dev/null
apt-get install -y -qq --no-install-recommends "$work/libsysprof-capture-4-dev_${version}_arm64.deb" >/dev/null

mapfile -t wanted < <(sed 's/#.*//' "$packages_file" | tr -s ' \t' '\n' | sed '/^$/d')
apt-get install -y -qq --no-install-recommends "${wanted[@]}" >/dev/null
rm -rf "$work"
apt-get clean
