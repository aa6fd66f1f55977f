#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian 12 machine (as root).
# Idempotent: packages already present are not fetched again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config python3 binutils util-linux iproute2
  libssl-dev libgtest-dev libgmock-dev libbenchmark-dev libboost-dev
  clang libclang-rt-14-dev
  g++-arm-linux-gnueabihf qemu-user
  qemu-system-x86 qemu-system-arm busybox-static cpio kmod libelf1
  libssl-dev:armhf libgtest-dev:armhf libgmock-dev:armhf
)
# Further tiers add theirs here (see tests/vm/ and the armhf toolchain).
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
