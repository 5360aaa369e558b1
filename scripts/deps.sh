#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when they are missing.
set -euo pipefail
need=()
# ser2net and python3-serial: the RFC 2217 servers the network e2e cases run against.
# tmux: the terminal the key cases type into. clang-14 with its runtime: the
# fuzz targets. cppcheck and clang-tidy-14: the static analysis. dpkg-dev
# (dpkg-shlibdeps, for the package's dependencies), man-db and lintian: the
# package check. g++-mingw-w64-x86-64-posix, wine and wine64: tavcom.exe,
# cross-built and run under Wine (googletest: GoogleTest's sources, built for
# the cross build too). qemu-system-x86, busybox-static, cpio and kmod: the
# Linux guest that runs tavcom through the kernel's serial drivers (its
# kernel comes from apt-get download, into a cache outside the tree).
for pkg in cmake g++ libgtest-dev googletest ser2net python3-serial tmux clang-14 libclang-rt-14-dev cppcheck clang-tidy-14 \
  dpkg-dev man-db lintian g++-mingw-w64-x86-64-posix wine wine64 qemu-system-x86 busybox-static cpio kmod; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
if ((${#need[@]})); then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${need[*]} (install them as root)" >&2
    exit 1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get update -q
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${need[@]}"
fi
