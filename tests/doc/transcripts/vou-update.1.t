vou-update(1)'s examples and the answers it explains, run against two
simulated units (scripts/sim.sh -n 2 --net), as in readme.t.

  $ set -o pipefail
  $ . "$TESTDIR/fixtures.sh"

Two units on the USB network link, both at their one address:

  $ vou-update -u 10.77.0.1%usb0 -u 10.77.0.1%usb1 push update.tar.gz 2>&1 | sort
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

Push with one block in flight at a time and no progress display:

  $ vou-update -d /dev/ttyACM0 -w 1 -q push update.tar.gz
  update.tar.gz: archive not signed (no sha256sums): a unit holding a trusted key refuses it with F2
  pushing update\.tar\.gz: [0-9]+ bytes in 1 blocks, window 1 (re)
  transfer: [0-9]+ bytes in [0-9.]+ s \([0-9.]+ [KM]iB/s\), 0 resend rounds (re)
  the unit answered 00: installed: digest matched, image written to NAND and verified, finishing script succeeded
  done in [0-9.]+ s (re)

Make a signed archive and check it:

  $ vou-update keygen owner.pem owner.pub.pem
  keygen: private key owner.pem (keep it secret), public key owner.pub.pem (the unit's trusted key)
  $ vou-update pack --key owner.pem -o update.tar.gz uImage_DM810X_TI_EVM upgradefinish
  pack: update.tar.gz: uImage_DM810X_TI_EVM and upgradefinish, signed
  $ vou-update verify --key owner.pub.pem update.tar.gz
  verify: update.tar.gz: signed by owner.pub.pem

The answers: state 1 always, the loader's 00 01 01 with nothing changed,
parameters 20 and 26, fwctl 4 answered 00 (and nothing done), another
value FF:

  $ vou-update -d /dev/ttyACM1 state
  device state: status 00, state 1
  state: the unit answered 00 (success)
  $ vou-update -d /dev/ttyACM1 loader
  loader: the unit answered 00 (success)
  $ vou-update -d /dev/ttyACM1 state
  device state: status 00, state 1
  state: the unit answered 00 (success)
  $ vou-update -d /dev/ttyACM1 param-get 20 26
  parameter 20 = 0
  parameter 26 = 0
  param-get: the unit answered 00 (success)
  $ vou-update -d /dev/ttyACM1 param-set 26=5
  param-set: the unit answered 00 (success)
  $ vou-update -d /dev/ttyACM1 param-get 26
  parameter 26 = 5
  param-get: the unit answered 00 (success)
  $ vou-update -d /dev/ttyACM1 fwctl 4
  fwctl: the unit answered 00 (success)
  $ vou-update -d /dev/ttyACM1 fwctl 5
  vou-update: fwctl: status FF: the unit reported a failure (request not served, or the archive file could not be opened or written on the unit)
  [10]

Load start's answer, 00 D4 03 (success, blocks of 980 bytes), as a capture
shows it:

  $ vou-update -d /dev/ttyACM1 -q --pcap start.pcap push update.tar.gz > /dev/null
  $ tshark -X lua_script:wire/wireshark/vou.lua -r start.pcap -Y 'vou.command == "load start" && vou.status' -T fields -e vou.payload 2>/dev/null
  00d403
