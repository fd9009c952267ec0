#!/bin/sh
# Builds pomu-filter-driver_<version>_all.deb reproducibly: fixed times, root ownership,
# fixed modes and compression, so that the same sources always give the same bytes (the
# service pins the package's SHA-256).
#   build-package.sh SOURCE_DIR STAGE_DIR OUTPUT.deb
set -eu
src=$1 stage=$2 out=$3
epoch=1767225600  # 2026-01-01T00:00:00Z
rm -rf "$stage"
umask 022
mkdir -p "$stage/DEBIAN" "$stage/usr/lib/modules-load.d"
cp "$src/control" "$src/postinst" "$src/prerm" "$src/postrm" "$stage/DEBIAN/"
cp "$src/modules-load.conf" "$stage/usr/lib/modules-load.d/pomu-filter-driver.conf"
chmod 0644 "$stage/DEBIAN/control" "$stage/usr/lib/modules-load.d/pomu-filter-driver.conf"
# The registration is no file of the package: postinst writes it (see there).
chmod 0755 "$stage/DEBIAN/postinst" "$stage/DEBIAN/prerm" "$stage/DEBIAN/postrm"
find "$stage" -type d -exec chmod 0755 {} +
find "$stage" -exec touch -h -d "@$epoch" {} +
SOURCE_DATE_EPOCH=$epoch dpkg-deb --root-owner-group -Zxz -z6 --build "$stage" "$out.tmp" >/dev/null
mv "$out.tmp" "$out"
