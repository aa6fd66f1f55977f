#!/usr/bin/env bash
# SPDX-License-Identifier: LicenseRef-vou-board
# Every documented command is a test: checks that each command of the README
# and the man pages is run by a transcript (tests/doc/transcripts/*.t) or
# listed, with why, in transcripts/elsewhere.txt, and prints that list; then
# runs the transcripts with cram against two simulated units
# (scripts/sim.sh -n 2 --net), each command's output and exit status held to
# the transcript's. Needs root, as sim.sh does.
#
#   run_transcripts.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1
build_dir=$2

command -v cram3 >/dev/null || { echo "run_transcripts: no cram3 (python3-cram; scripts/setup.sh installs it)" >&2; exit 1; }
status=0
python3 "$source_dir/tests/doc/doc_examples.py" "$source_dir" || status=1

# The transcripts run from a copy outside /tmp (the units' sandbox lays its
# own /tmp over it), where cram may leave its .err files.
work=$build_dir/tests/doc-transcripts
rm -rf "$work"
mkdir -p "$work/transcripts"
cp "$source_dir"/tests/doc/transcripts/*.t "$source_dir/tests/doc/transcripts/fixtures.sh" "$work/transcripts/"
cp "$source_dir/tests/doc/make_uimage.py" "$work/"
cd "$work"
VOU_BUILD_DIR=$build_dir "$source_dir/scripts/sim.sh" -n 2 --net -- \
  cram3 --shell=/bin/bash transcripts/*.t || status=1
exit $status
