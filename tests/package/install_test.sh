#!/usr/bin/env bash
# SPDX-License-Identifier: LicenseRef-vou-board
# Installs this machine's packages from DEB_DIR into a throw-away root and runs
# them from there, never into the machine's own root (vou-board brings a
# program called update and an init script):
#   - a private mount namespace, checked to be a new one before anything is
#     mounted;
#   - an overlay over / whose upper and work folders lie on a tmpfs, chroot'ed
#     into, with a policy-rc.d that lets no init script start;
#   - dpkg -i of every .deb; then vou-update --help, the man pages, the unit's
#     programs' usage paths, the library from its package through ld.so's
#     cache (the ldconfig trigger), the conffile, no rc?.d links, and a C
#     program built against libcommon-dev with pkg-config and with CMake.
# All of it goes away with the namespace.
#
#   install_test.sh DEB_DIR
set -euo pipefail

fail() { echo "install_test: $*" >&2; exit 1; }

if [[ ${1:-} != --inside ]]; then
  [[ $# -eq 1 && -d $1 ]] || fail "usage: install_test.sh DEB_DIR"
  [[ $(id -u) -eq 0 ]] || fail "run as root (mount namespace, chroot)"
  exec unshare --mount --propagation private -- "$0" --inside "$(readlink /proc/self/ns/mnt)" "$(realpath "$1")" \
    "$(realpath "$(dirname "$0")/../install/consumer")"
fi
parent_ns=$2 debs=$3 consumer=$4

# Nothing is mounted unless this is a namespace of its own.
[[ $(readlink /proc/self/ns/mnt) != "$parent_ns" ]] || fail "still in the parent's mount namespace; nothing mounted"
mount --make-rprivate /

scratch=$(mktemp -d /tmp/vou-install-test.XXXXXX)
trap 'umount -R "$scratch" 2>/dev/null || umount -l "$scratch"; rmdir "$scratch"' EXIT
mount -t tmpfs -o size=1g vou-install "$scratch"
mkdir "$scratch"/{upper,work,root}
root=$scratch/root
mount -t overlay vou-root -o "lowerdir=/,upperdir=$scratch/upper,workdir=$scratch/work" "$root"
mount --rbind /dev "$root/dev"
mount -t proc proc "$root/proc"
mkdir -p "$root/mnt/debs" "$root/mnt/consumer"
mount --bind -o ro "$debs" "$root/mnt/debs"
mount --bind -o ro "$consumer" "$root/mnt/consumer"
printf '#!/bin/sh\n# No service starts in the throw-away root.\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"

in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 MANWIDTH=80 "$@"; }
checks=0
check() {  # check WHAT COMMAND...: the command must succeed
  local what=$1
  shift
  "$@" || fail "$what"
  checks=$((checks + 1))
}

mapfile -t packages < <(cd "$debs" && ls ./*.deb)
((${#packages[@]})) || fail "no .deb in $debs"
in_root dpkg --path-include='/usr/share/man/*' -i "${packages[@]/#.//mnt/debs}" >"$scratch/dpkg.log" 2>&1 ||
  { cat "$scratch/dpkg.log"; fail "dpkg -i of ${packages[*]} failed"; }
for deb in "${packages[@]}"; do
  pkg=$(dpkg-deb -f "$debs/$deb" Package)
  check "$pkg is not installed ok" \
    grep -qx 'install ok installed' <(in_root dpkg-query -W -f='${Status}\n' "$pkg")
done

# The host tool, from its package.
help=$(in_root vou-update --help) || fail "vou-update --help exits non-zero"
check "vou-update --help prints no usage" grep -q '^usage: vou-update ' <<<"$help"

# The library resolves from libcommon1's file, through ld.so's cache.
lib_files=$(in_root dpkg -L libcommon1)
for prog in /usr/bin/vou-update /usr/bin/update /usr/bin/buzzcmd; do
  resolved=$(in_root ldd "$prog" | sed -n 's/^\s*libcommon\.so\.1 => \(\S*\) .*/\1/p')
  [[ -n $resolved ]] || fail "ldd $prog: libcommon.so.1 not resolved"
  real=$(in_root readlink -f "$resolved")
  check "ldd $prog: libcommon.so.1 is $real, not libcommon1's file" grep -qx "$real" <<<"$lib_files"
done
check "libcommon.so.1 is not in ld.so's cache (no ldconfig trigger?)" \
  grep -q 'libcommon\.so\.1 .*=> /' <(in_root ldconfig -p)

# The unit's programs are in place; their usage paths run (none of them opens
# a device before checking its arguments). update itself is never started.
check "update is not installed" in_root test -x /usr/bin/update
out=$(in_root buzzcmd 2>&1) && fail "buzzcmd without argument exits 0"
check "buzzcmd without argument: '$out'" test "$out" = "args num err"
check "outmode without argument prints no usage" grep -q 'Usage:' <(in_root outmode 2>&1 || true)
check "sdireg without argument prints no usage" grep -q 'Usage:' <(in_root sdireg 2>&1)
check "/etc/init.d/S90update is not a conffile of vou-board" \
  grep -q '^ /etc/init.d/S90update ' <(in_root dpkg-query -W -f='${Conffiles}\n' vou-board)
check "S90update got rc?.d links" test -z "$(cd "$root/etc" && ls rc?.d 2>/dev/null | grep S90update)"

# vou-update's bash completion, where bash-completion loads it, completes.
check "the bash completion does not complete 'vou-update pu' to push" in_root bash -c \
  'source /usr/share/bash-completion/completions/vou-update && COMP_WORDS=(vou-update pu) COMP_CWORD=1 &&
   _vou_update vou-update pu vou-update && [ "${COMPREPLY[*]}" = push ]'

# The man pages, found by name.
for page in "1 vou-update" "8 update" "8 buzzcmd" "8 outmode" "8 sdireg"; do
  read -r sec name <<<"$page"
  text=$(in_root man "$sec" "$name" 2>/dev/null) || fail "man $sec $name: not found"
  check "man $sec $name: no NAME line for $name" grep -q "^ *$name - " <<<"$text"
done

# An integrator's C program against libcommon-dev: pkg-config and find_package
# find it in the multiarch library directory.
check "a consumer built with pkg-config does not run" in_root sh -c \
  'cc -Wall -Werror -o /tmp/by-pkgconfig /mnt/consumer/consumer.c $(pkg-config --cflags --libs libcommon) &&
   /tmp/by-pkgconfig >/dev/null'
check "a consumer built with find_package(libcommon) does not run" in_root sh -c \
  'cmake -S /mnt/consumer -B /tmp/by-cmake -G Ninja >/dev/null && cmake --build /tmp/by-cmake >/dev/null &&
   /tmp/by-cmake/consumer >/dev/null'

echo "install_test: ${#packages[@]} packages installed in a throw-away root, $checks checks passed"
