# SPDX-License-Identifier: LicenseRef-vou-board
# Sourced by the transcripts (in their own folder, vou-update on PATH): the
# files the documented examples name, made the way their owners make them.
#   uImage_DM810X_TI_EVM, uImage   a kernel image with a well-formed U-Boot header
#   upgradefinish                  a finishing script that leaves a mark
#   update.tar.gz                  an unsigned archive of the two
#   dir-with-the-two-files/        the two under their member names
#   vou-board-unit_1.0.0_armhf.tar.gz  a unit bundle of static ARM programs
#                                  (stand-ins) with its manifest
#   wire/                          the checkout's, for the dissector's path
fixtures=${TESTDIR:?}/..
python3 "$fixtures/make_uimage.py" uImage_DM810X_TI_EVM
cp uImage_DM810X_TI_EVM uImage
printf '#!/bin/sh\necho "finished" > /mnt/userdata/finish-mark\n' > upgradefinish
chmod 755 upgradefinish
vou-update pack -o update.tar.gz uImage_DM810X_TI_EVM upgradefinish > /dev/null
mkdir dir-with-the-two-files
cp uImage_DM810X_TI_EVM upgradefinish dir-with-the-two-files/

bundle=$(mktemp -d)
mkdir -p "$bundle/usr/bin" "$bundle/etc/init.d" "$bundle/usr/share/vou-board"
# A static ARM program of a few hundred bytes stands in for each of the unit's.
echo 'void _start(void) { for (;;) { } }' | arm-linux-gnueabihf-gcc -static -nostdlib -x c - -o "$bundle/usr/bin/update"
for program in buzzcmd outmode sdireg; do
  cp "$bundle/usr/bin/update" "$bundle/usr/bin/$program"
done
# The start-up script the installer restarts: on the simulated unit it only
# notes the restart in the unit's own root.
printf '#!/bin/sh\necho "restart $1" >> "$VOU_BUNDLE_ROOT/restarted"\n' > "$bundle/etc/init.d/S90update"
chmod 755 "$bundle/etc/init.d/S90update"
(cd "$bundle" && find . -type f ! -path ./usr/share/vou-board/bundle.sha256 | sed 's|^\./||' | LC_ALL=C sort | xargs sha256sum > usr/share/vou-board/bundle.sha256 &&
   find . -type f | LC_ALL=C sort | tar --owner=0 --group=0 -czf "$OLDPWD/vou-board-unit_1.0.0_armhf.tar.gz" -T -)
rm -rf "$bundle"
ln -s "${VOU_SOURCE_DIR:?}/wire" wire
unset bundle fixtures program
