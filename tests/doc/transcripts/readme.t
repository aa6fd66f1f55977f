The README's examples of the host tool, run against two simulated units
(scripts/sim.sh -n 2 --net): /dev/ttyACM0 and /dev/ttyACM1, and on the USB
network link 10.77.0.1%usb0 and 10.77.0.1%usb1. Output that carries
timings is matched by pattern; several units' lines are sorted, since the
units run at once.

  $ set -o pipefail
  $ . "$TESTDIR/fixtures.sh"

Quick start: find the units, ask one, push to it.

  $ vou-update list
  /dev/ttyACM0  unit: hardware DE01, hardware id 02010000, application version 0.0.0.0, state 1  -d /dev/ttyACM0
  /dev/ttyACM1  unit: hardware DE01, hardware id 02010000, application version 0.0.0.0, state 1  -d /dev/ttyACM1
  2 of 2 links lead to a unit
  $ vou-update -d /dev/ttyACM0 state
  device state: status 00, state 1
  state: the unit answered 00 (success)
  $ vou-update -d /dev/ttyACM0 push update.tar.gz
  update.tar.gz: archive not signed (no sha256sums): a unit holding a trusted key refuses it with F2
  pushing update\.tar\.gz: [0-9]+ bytes in [0-9]+ blocks, window 16 (re)
  sent 100% \([0-9]+ of [0-9]+ bytes, [0-9.]+ [KM]iB/s\) (re)
  installing on the unit \(digest, unpacking, NAND, finishing script\): [0-9]+s of at most 120s (re)
  transfer: [0-9]+ bytes in [0-9.]+ s \([0-9.]+ [KM]iB/s\), 0 resend rounds (re)
  the unit answered 00: installed: digest matched, image written to NAND and verified, finishing script succeeded
  done in [0-9.]+ s (re)

The host tool, over either link:

  $ vou-update -u 10.77.0.1%usb1 state
  device state: status 00, state 1
  state: the unit answered 00 (success)

Many units:

  $ vou-update list 10.77.0.1%usb0 10.77.0.1%usb1
  10.77.0.1%usb0  unit: hardware DE01, hardware id 02010000, application version 0.0.0.0, state 1  -u 10.77.0.1%usb0
  10.77.0.1%usb1  unit: hardware DE01, hardware id 02010000, application version 0.0.0.0, state 1  -u 10.77.0.1%usb1
  2 of 2 links lead to a unit
  $ vou-update -q list
  -d /dev/ttyACM0
  -d /dev/ttyACM1
  $ vou-update $(vou-update -q list) push update.tar.gz 2>&1 | sort
  /dev/ttyACM0  done in [0-9.]+ s (re)
  /dev/ttyACM0  pushing update\.tar\.gz: [0-9]+ bytes in 1 blocks, window 16 (re)
  /dev/ttyACM0  sent 100% \([0-9]+ of [0-9]+ bytes\) (re)
  /dev/ttyACM0  success  00         [0-9.]+        0 (re)
  /dev/ttyACM0  the unit answered 00: installed: digest matched, image written to NAND and verified, finishing script succeeded
  /dev/ttyACM0  transfer: [0-9]+ bytes in [0-9.]+ s \([0-9.]+ [KM]iB/s\), 0 resend rounds (re)
  /dev/ttyACM0  update.tar.gz: archive not signed (no sha256sums): a unit holding a trusted key refuses it with F2
  /dev/ttyACM1  done in [0-9.]+ s (re)
  /dev/ttyACM1  pushing update\.tar\.gz: [0-9]+ bytes in 1 blocks, window 16 (re)
  /dev/ttyACM1  sent 100% \([0-9]+ of [0-9]+ bytes\) (re)
  /dev/ttyACM1  success  00         [0-9.]+        0 (re)
  /dev/ttyACM1  the unit answered 00: installed: digest matched, image written to NAND and verified, finishing script succeeded
  /dev/ttyACM1  transfer: [0-9]+ bytes in [0-9.]+ s \([0-9.]+ [KM]iB/s\), 0 resend rounds (re)
  /dev/ttyACM1  update.tar.gz: archive not signed (no sha256sums): a unit holding a trusted key refuses it with F2
  all 2 units succeeded
  unit          outcome  status  seconds  resends
  $ vou-update -u 10.77.0.1%usb0 -u 10.77.0.1%usb1 --json push update.tar.gz 2>&1 | sort
  10\.77\.0\.1%usb0  done in [0-9.]+ s (re)
  10\.77\.0\.1%usb0  pushing update\.tar\.gz: [0-9]+ bytes in 1 blocks, window 16 (re)
  10\.77\.0\.1%usb0  sent 100% \([0-9]+ of [0-9]+ bytes\) (re)
  10\.77\.0\.1%usb0  success  00         [0-9.]+        0 (re)
  10.77.0.1%usb0  the unit answered 00: installed: digest matched, image written to NAND and verified, finishing script succeeded
  10\.77\.0\.1%usb0  transfer: [0-9]+ bytes in [0-9.]+ s \([0-9.]+ [KM]iB/s\), 0 resend rounds (re)
  10.77.0.1%usb0  update.tar.gz: archive not signed (no sha256sums): a unit holding a trusted key refuses it with F2
  10\.77\.0\.1%usb1  done in [0-9.]+ s (re)
  10\.77\.0\.1%usb1  pushing update\.tar\.gz: [0-9]+ bytes in 1 blocks, window 16 (re)
  10\.77\.0\.1%usb1  sent 100% \([0-9]+ of [0-9]+ bytes\) (re)
  10\.77\.0\.1%usb1  success  00         [0-9.]+        0 (re)
  10.77.0.1%usb1  the unit answered 00: installed: digest matched, image written to NAND and verified, finishing script succeeded
  10\.77\.0\.1%usb1  transfer: [0-9]+ bytes in [0-9.]+ s \([0-9.]+ [KM]iB/s\), 0 resend rounds (re)
  10.77.0.1%usb1  update.tar.gz: archive not signed (no sha256sums): a unit holding a trusted key refuses it with F2
  all 2 units succeeded
  unit            outcome  status  seconds  resends
  {"event":"result","command":"push","exit":0,"outcome":"all 2 units succeeded","units":2,"failed":[]}
  \{"unit":"10\.77\.0\.1%usb0","event":"install","elapsed_ms":[0-9]+,"timeout_ms":120000\} (re)
  \{"unit":"10\.77\.0\.1%usb0","event":"progress","bytes":[0-9]+,"total":[0-9]+,"resends":0\} (re)
  \{"unit":"10\.77\.0\.1%usb0","event":"result","command":"push","exit":0,"outcome":"installed: digest matched, image written to NAND and verified, finishing script succeeded","status":"00","bytes":[0-9]+,"seconds":[0-9.]+,"resends":0\} (re)
  \{"unit":"10\.77\.0\.1%usb1","event":"install","elapsed_ms":[0-9]+,"timeout_ms":120000\} (re)
  \{"unit":"10\.77\.0\.1%usb1","event":"progress","bytes":[0-9]+,"total":[0-9]+,"resends":0\} (re)
  \{"unit":"10\.77\.0\.1%usb1","event":"result","command":"push","exit":0,"outcome":"installed: digest matched, image written to NAND and verified, finishing script succeeded","status":"00","bytes":[0-9]+,"seconds":[0-9.]+,"resends":0\} (re)

Signed archives, with the tool:

  $ vou-update keygen owner.pem owner.pub.pem
  keygen: private key owner.pem (keep it secret), public key owner.pub.pem (the unit's trusted key)
  $ stat -c %a owner.pem
  600
  $ vou-update pack --key owner.pem -o update.tar.gz uImage upgradefinish
  pack: update.tar.gz: uImage_DM810X_TI_EVM and upgradefinish, signed
  $ vou-update verify --key owner.pub.pem update.tar.gz
  verify: update.tar.gz: signed by owner.pub.pem

and with standard tools alone, then checked by the tool and installed:

  $ rm owner.pem owner.pub.pem update.tar.gz
  $ openssl genpkey -algorithm ed25519 -out owner.pem
  $ openssl pkey -in owner.pem -pubout -out owner.pub.pem
  $ cd dir-with-the-two-files
  $ sha256sum uImage_DM810X_TI_EVM upgradefinish > sha256sums
  $ openssl pkeyutl -sign -rawin -inkey ../owner.pem -in sha256sums -out sha256sums.sig
  $ tar -czf ../update.tar.gz sha256sums sha256sums.sig uImage_DM810X_TI_EVM upgradefinish
  $ sha256sum -c sha256sums && openssl pkeyutl -verify -pubin -inkey ../owner.pub.pem -rawin -in sha256sums -sigfile sha256sums.sig
  uImage_DM810X_TI_EVM: OK
  upgradefinish: OK
  Signature Verified Successfully
  $ cd ..
  $ vou-update verify --key owner.pub.pem update.tar.gz
  verify: update.tar.gz: signed by owner.pub.pem
  $ vou-update -d /dev/ttyACM1 -q push update.tar.gz
  update.tar.gz: archive signed (sha256sums and sha256sums.sig; a unit holding a trusted key installs it only when that key signed it)
  pushing update\.tar\.gz: [0-9]+ bytes in [0-9]+ blocks, window 16 (re)
  transfer: [0-9]+ bytes in [0-9.]+ s \([0-9.]+ [KM]iB/s\), 0 resend rounds (re)
  the unit answered 00: installed: digest matched, image written to NAND and verified, finishing script succeeded
  done in [0-9.]+ s (re)

Frame captures, read back through the dissector:

  $ vou-update -d /dev/ttyACM0 --pcap push.pcap push update.tar.gz
  update.tar.gz: archive signed (sha256sums and sha256sums.sig; a unit holding a trusted key installs it only when that key signed it)
  pushing update\.tar\.gz: [0-9]+ bytes in [0-9]+ blocks, window 16 (re)
  sent 100% \([0-9]+ of [0-9]+ bytes, [0-9.]+ [KM]iB/s\) (re)
  installing on the unit \(digest, unpacking, NAND, finishing script\): [0-9]+s of at most 120s (re)
  transfer: [0-9]+ bytes in [0-9.]+ s \([0-9.]+ [KM]iB/s\), 0 resend rounds (re)
  the unit answered 00: installed: digest matched, image written to NAND and verified, finishing script succeeded
  done in [0-9.]+ s (re)
  $ tshark -X lua_script:wire/wireshark/vou.lua -r push.pcap 2>/dev/null | sed 's/\xe2\x86\x92/->/'
      1   [0-9.]+            A \-> B            VOU [0-9]+ Request 00/08 load start size [0-9]+ (re)
      2   [0-9.]+            B \-> A            VOU [0-9]+ Reply 00/08 load start status 00 \(success\) (re)
      3   [0-9.]+            A \-> B            VOU [0-9]+ Request 00/09 load data block 0, [0-9]+ bytes (re)
      4   [0-9.]+            B \-> A            VOU [0-9]+ Reply 00/09 load data status 00 \(success\), last block 0 (re)
      5   [0-9.]+            A \-> B            VOU [0-9]+ Request 00/0A finish (re)
      6   [0-9.]+            B \-> A            VOU [0-9]+ Reply 00/0A finish status 00 \(success\) (re)
  $ tshark -X lua_script:wire/wireshark/vou.lua -r push.pcap -T fields -e vou.command -e vou.status 2>/dev/null
  load start\t (esc)
  load start\t0x00 (esc)
  load data\t (esc)
  load data\t0x00 (esc)
  finish\t (esc)
  finish\t0x00 (esc)

Installing on a unit: a bundle update, pushed with a reboot (last: the unit
holds its serial channel for the reboot's delay).

  $ vou-update pack --bundle vou-board-unit_1.0.0_armhf.tar.gz -o update.tar.gz uImage_DM810X_TI_EVM
  pack: update.tar.gz: uImage_DM810X_TI_EVM and upgradefinish installing vou-board-unit_1.0.0_armhf.tar.gz, unsigned
  $ vou-update -d /dev/ttyACM0 push update.tar.gz --reboot 1000 2>&1 | grep -v '^sent '
  update.tar.gz: archive not signed (no sha256sums): a unit holding a trusted key refuses it with F2
  pushing update.tar.gz: [0-9]+ bytes in [0-9]+ blocks, window 16 (re)
  installing on the unit \(digest, unpacking, NAND, finishing script\): [0-9]+s of at most 120s (re)
  transfer: [0-9]+ bytes in [0-9.]+ s \([0-9.]+ [KM]iB/s\), 0 resend rounds (re)
  the unit answered 00: installed: digest matched, image written to NAND and verified, finishing script succeeded; reboot in 1000 ms
  done in [0-9.]+ s (re)
  $ cat "$VOU_BOARD_ROOT0/usr/bin/update" | cmp - <(tar -xzOf vou-board-unit_1.0.0_armhf.tar.gz ./usr/bin/update) && echo installed in the unit\'s own root
  installed in the unit's own root
  $ cat "$VOU_BOARD_ROOT0/restarted"
  restart restart

The unit's serial channel serves again once the reboot's delay is over (its
reboot is a stub here):

  $ vou-update -d /dev/ttyACM0 -r 20 -t 200 state
  device state: status 00, state 1
  state: the unit answered 00 (success)
