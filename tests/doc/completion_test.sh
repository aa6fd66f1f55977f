#!/usr/bin/env bash
# SPDX-License-Identifier: LicenseRef-vou-board
# vou-update's bash completion, sourced under bash and asked as bash asks it
# (COMP_WORDS, COMP_CWORD): commands, options, the units' serial devices and
# files, each where the command line wants one.
#
#   completion_test.sh COMPLETION_FILE VOU_UPDATE
set -euo pipefail
completion=$1
tool=$2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dev=$work/dev
mkdir -p "$dev" "$work/cwd"
touch "$dev/ttyACM0" "$dev/ttyACM1" "$dev/ttyUSB0" "$dev/ttyS0" "$dev/tty1"
touch "$work/cwd/update.tar.gz" "$work/cwd/push.pcap" "$work/cwd/owner.pem"
cd "$work/cwd"

# shellcheck source=/dev/null
source "$completion"
export VOU_UPDATE_DEV_DIR=$dev

# The completions of a command line whose last word is being typed (a line
# that ends in a blank completes an empty word).
complete_line() {
  read -r -a COMP_WORDS <<<"$1"
  [[ $1 == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  _vou_update "$tool" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//'
}

failed=0
# what | command line | expected completions (sorted)
cases=(
  "every command|vou-update |fwctl info keygen list loader pack param-get param-set push reboot state tap verify version"
  "commands by prefix|vou-update p|pack param-get param-set push"
  "the command after a link|vou-update -d $dev/ttyACM0 st|state"
  "an option's argument is no command|vou-update -w 4 st|state"
  "a number is not guessed|vou-update -w |"
  "long options|vou-update --re|--reboot --retries"
  "options after the command|vou-update -d x push update.tar.gz --reb|--reboot"
  "the archive commands' options|vou-update pack --b|--bundle"
  "devices after -d|vou-update -d |$dev/ttyACM0 $dev/ttyACM1 $dev/ttyUSB0"
  "devices after --device, by prefix|vou-update --device $dev/ttyA|$dev/ttyACM0 $dev/ttyACM1"
  "devices for list|vou-update list |$dev/ttyACM0 $dev/ttyACM1 $dev/ttyUSB0"
  "devices for tap|vou-update --pcap x.pcap tap $dev/ttyACM0 |$dev/ttyACM0 $dev/ttyACM1 $dev/ttyUSB0"
  "the archive to push|vou-update -d x push up|update.tar.gz"
  "the capture file|vou-update --pcap pu|push.pcap"
  "the key file|vou-update pack --key ow|owner.pem"
  "nothing after a control command|vou-update -d x state |"
)
for c in "${cases[@]}"; do
  IFS='|' read -r what line want <<<"$c"
  got=$(complete_line "$line")
  if [[ $got == "$want" ]]; then
    echo "ok: $what"
  else
    printf 'FAIL: %s: "%s" completes to [%s], not [%s]\n' "$what" "$line" "$got" "$want"
    failed=1
  fi
done
exit $failed
