#!/bin/bash
# The update archives of the USB tests, into DIR: NAME.tar.gz, each with a
# random kernel image (gzip cannot shrink it; NAME.img beside it, for the
# NAND checks) and a finishing script that leaves its name in
# /tmp/finish.ran. a and b: plain installs; slow: its finishing script marks
# its start in /tmp/finish.started and sleeps 4 s before it marks its end in
# /tmp/finish.done, so that a cable pull can land during the install.
#
#   usb_archives.sh DIR
set -euo pipefail
dir=${1:?DIR}
stage=$(mktemp -d "${TMPDIR:-/tmp}/usb-archives.XXXXXX")
trap 'rm -rf "$stage"' EXIT
for name in a b slow; do
    mkdir -p "$stage/$name"
    head -c $((300001 + ${#name})) /dev/urandom > "$stage/$name/uImage_DM810X_TI_EVM"
    if [ "$name" = slow ]; then
        printf '#!/bin/sh\n: > /tmp/finish.started\nsleep 4\necho %s > /tmp/finish.done\necho %s > /tmp/finish.ran\n' \
            "$name" "$name" > "$stage/$name/upgradefinish"
    else
        printf '#!/bin/sh\necho %s > /tmp/finish.ran\n' "$name" > "$stage/$name/upgradefinish"
    fi
    chmod 0755 "$stage/$name/upgradefinish"
    tar -C "$stage/$name" --owner=0 --group=0 -czf "$dir/$name.tar.gz" uImage_DM810X_TI_EVM upgradefinish
    cp "$stage/$name/uImage_DM810X_TI_EVM" "$dir/$name.img"
done
