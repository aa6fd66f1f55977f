#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian 12 machine (as root).
# This is the one list of installed packages: the test tiers' own set-up
# scripts (tests/vm/) only check for their tools and name this script when
# one is missing. Idempotent: packages already present are not fetched again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config python3 binutils util-linux iproute2
  libssl-dev zlib1g-dev openssl libgtest-dev libgmock-dev libbenchmark-dev libboost-dev
  clang libclang-rt-14-dev
  g++-arm-linux-gnueabihf qemu-user
  qemu-system-x86 qemu-system-arm busybox-static cpio kmod libelf1
  make gcc-12 libssl3
  libssl-dev:armhf zlib1g-dev:armhf libgtest-dev:armhf libgmock-dev:armhf
  tshark strace
  scdoc man-db dpkg-dev debhelper lintian libstdc++6:armhf
  python3-cram
)
# ccache: every build's compiler cache (cmake/ccache.cmake). zlib: the signed archive's check reads the gzip stream itself; openssl (the
# command) and sha256sum make the tests' archives the way owners make them.
# The real-kernel tiers (tests/vm/) boot under qemu-system with a static
# busybox in an initramfs made with cpio and depmod, and build modules against
# unpacked kernel headers with make, the kernel's own compiler (gcc-12) and
# what the unpacked kbuild tools link against (libelf1, libssl3). The capture
# tests read captures back through tshark and wire/wireshark/vou.lua (its
# debconf question, dumpcap for non-root users, keeps its default "no" here).
# The bundle installer's tests trace its calls with strace (the order of
# flushes and renames) and make a rename fail with its fault injection.
# The man pages are made with scdoc and rendered by man-db in their test; the
# Debian packages are built with dpkg-dev and debhelper and checked by lintian
# (scripts/package.sh); the cross build's dpkg-shlibdeps finds the unit's C++
# run-time through dpkg (libstdc++6:armhf), not in the cross toolchain's copy.
# The documented examples run as cram transcripts (python3-cram,
# tests/doc/run_transcripts.sh).
if [[ -n "${VOU_EXTRA_PACKAGES:-}" ]]; then
  read -r -a extra <<<"${VOU_EXTRA_PACKAGES}"
  packages+=("${extra[@]}")
fi

# The unit's libraries come from Debian's armhf architecture (multiarch).
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  dpkg --add-architecture armhf
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
