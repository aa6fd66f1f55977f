# SPDX-License-Identifier: LicenseRef-vou-board
# Sourced by the package and bundle checks: fail, check, a scratch folder.
#   fail TEXT...            says TEXT as this script, ends with status 1
#   check WHAT COMMAND...   runs COMMAND; fails with WHAT unless it succeeds,
#                           else counts it in $checks
# $work is a scratch folder, removed when the script ends.
fail() { echo "$(basename "$0" .sh): $*" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
checks=0
check() {
  local what=$1
  shift
  "$@" || fail "$what"
  checks=$((checks + 1))
}
