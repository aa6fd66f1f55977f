#!/bin/sh
# The finishing script (upgradefinish) of a bundle update, made by
# vou-update pack --bundle: installs the unit bundle that follows this text
# (a gzip tar, from byte PAYLOAD_OFFSET of this file) onto the root file
# system, then restarts the update service so that the new one serves.
#
# The whole set of files changes together, even through a power cut: the
# root is on flash, where a rename of data that was never flushed can come
# back empty after a power cut. So:
#  1. The plan (each file, whether it replaces one, each folder to make) goes
#     into a journal beside the bundle's manifest, flushed, before anything
#     else is written. The journal is this script's text followed by the
#     plan: "sh JOURNAL recover" finishes or undoes the install it describes
#     (S90update start runs it, as does the next install).
#  2. Stage: every file is copied beside its target as .NAME.vou-new and
#     checked against the manifest; the file it replaces keeps a second
#     name, .NAME.vou-old (a hard link); then all of it is flushed.
#  3. The journal turns to "swap" (flushed), and each copy replaces its
#     target by a rename; the folders are flushed, then the old names and the
#     journal go.
# A fault or a stop (INT, TERM, HUP) during 1-2 removes every copy, link and
# folder the install made; during 3 it renames the old files back, or, once
# the folders are flushed after the last rename, finishes. Recovery
# after a power cut or a kill: in "stage", the same undoing; in "swap", the
# remaining renames (all copies are whole on the flash by then), or, if one
# fails, the old files back ("back"). Each step can be repeated, so a power
# cut during the recovery is recovered the same way. Files of an older bundle
# that this one lacks are left where they are.
#
# The restart comes last: run from the service's own finishing script,
# S90update restart asks the service to end once it has answered the
# install, and starts the new one after it.
#
# Every file installed is root's, with the bundle's own modes: PROGRAM_MODE
# for one its tar made executable for anyone (a program or a script),
# DATA_MODE for any other; whatever owner and modes the tar gives (run as
# root, tar restores the packer's). They are set in the unpacked bundle, so
# every copy beside its target has them before the journal turns to "swap".
# The folders the install makes are writable by root alone.
#
# Needs of the unit: sh, tar with gzip, cp, mv, rm, ln, mkdir, rmdir,
# mktemp, head, tail -c, sed, grep, sync, cat, chown, chmod, id;
# sha256sum when there is one (the manifest is then checked twice: in
# the unpacked bundle and in every copy beside its target).
#
# VOU_BUNDLE_ROOT: the root file system to install onto (empty: /), for
# tests; its etc/init.d/S90update is the one restarted. VOU_BUNDLE_STOP_AT=N,
# for tests: the script kills itself (SIGKILL, as a power cut stops it, or
# the signal VOU_BUNDLE_STOP_WITH names) right after its Nth step that
# changes the root.
PAYLOAD_OFFSET=@PAYLOAD_OFFSET@
ROOT=${VOU_BUNDLE_ROOT:-}
MANIFEST=usr/share/vou-board/bundle.sha256
JOURNAL=${MANIFEST%/*}/bundle.journal
PROGRAM_MODE=0755
DATA_MODE=0644
me=upgradefinish
phase=
installed=
steps=0

say() { echo "$me: $*"; }

step() {
    steps=$((steps + 1))
    [ "$steps" != "${VOU_BUNDLE_STOP_AT:-0}" ] || kill -"${VOU_BUNDLE_STOP_WITH:-KILL}" $$
}

# Sets new and old: the names beside bundle file $1 (a path with a folder)
# of its copy and of the file it replaces.
names() {
    new=$ROOT/${1%/*}/.${1##*/}.vou-new
    old=${new%new}old
}

# Removes files $@ that exist (rm -f of BusyBox fails on a name whose folder
# is not one).
remove() {
    for n; do
        [ ! -e "$n" ] || rm -f "$n" || return 1
    done
}

# Writes the journal at phase $1 (its text, then the plan) and flushes it.
# The flush before the rename flushes everything written so far, too.
write_journal() {
    names "$JOURNAL"
    { head -c "$PAYLOAD_OFFSET" "$0" && echo "phase $1" && cat "$plan"; } > "$new" || return 1
    step
    sync
    step
    mv -f "$new" "$ROOT/$JOURNAL" || return 1
    step
    sync
    step
    phase=$1
}

# Removes the journal and every folder the install made (innermost first;
# one that holds something else stays, as does the journal's until the
# journal has gone), and flushes.
end_journal() {
    dirs=
    while read -r kind d; do
        [ "$kind" != dir ] || dirs="$d $dirs"
    done < "$plan"
    for pass in 1 2; do
        names "$JOURNAL"
        [ "$pass" = 1 ] || { remove "$ROOT/$JOURNAL" "$new" && step && sync && step; } || return 1
        for d in $dirs; do
            [ -d "$ROOT/$d" ] || continue
            rmdir "$ROOT/$d" 2> /dev/null && step
        done
    done
    phase=
}

# Undoes a stage: every copy and second name goes.
undo_stage() {
    while read -r kind f; do
        [ "$kind" = dir ] && continue
        names "$f"
        remove "$old" "$new" || return 1
        step
    done < "$plan"
    sync && step && end_journal
}

# Puts the old set back: a file whose copy is still beside it was not
# replaced (its second name goes first, then the copy); each other one gets
# the file it replaced back, or goes if it replaced none.
roll_back() {
    [ "$phase" = back ] || write_journal back || return 1
    while read -r kind f; do
        [ "$kind" = dir ] && continue
        names "$f"
        if [ -e "$new" ]; then
            remove "$old" && step && remove "$new" && step
        elif [ -e "$old" ]; then
            mv -f "$old" "$ROOT/$f" && step
        elif [ "$kind" = new ]; then
            remove "$ROOT/$f" && step
        fi || return 1
    done < "$plan"
    sync && step && end_journal
}

# Puts every copy still beside its target in place, one rename each; then
# flushes the folders and removes the second names and the journal. Once the
# folders are flushed the new set is whole: a stop from then on finishes.
roll_forward() {
    while read -r kind f; do
        [ "$kind" = dir ] && continue
        names "$f"
        [ -e "$new" ] || continue
        mv -f "$new" "$ROOT/$f" || { say "cannot put $f in place"; return 1; }
        step
    done < "$plan"
    sync
    step
    phase=whole
    installed=yes
    while read -r kind f; do
        [ "$kind" = old ] || continue
        names "$f"
        remove "$old" || return 1
        step
    done < "$plan"
    end_journal
}

# What an install that could not be undone left, for the message.
left() {
    for f in $(sed -n 's/^[a-z]* //p' "$plan") "$JOURNAL"; do
        names "$f"
        for n in "$new" "$old"; do
            [ -e "$n" ] && printf '%s ' "$n"
        done
    done
    [ -e "$ROOT/$JOURNAL" ] && printf '%s' "$ROOT/$JOURNAL"
}

# Ends the script after a fault or a stop: the root as it was (see the top),
# the work folder removed; status 1.
fail() {
    trap '' INT TERM HUP
    case $phase in
    stage) undo_stage ;;
    swap | back) roll_back ;;
    whole) roll_forward ;;
    esac
    if [ -z "$phase" ] && [ -n "$installed" ]; then
        say "$*: the new set is installed, the update service is not restarted"
    elif [ -z "$phase" ]; then
        names "$JOURNAL"
        remove "$new"
        say "$*: nothing installed, the board software is as it was"
    else
        say "$*: the install could not be undone or finished; left: $(left);" \
            "the next start of the update service finishes it"
    fi
    rm -rf "$work"
    exit 1
}

umask 022
work=$(mktemp -d "${TMPDIR:-/tmp}/vou-bundle.XXXXXX") || { say "no work folder in ${TMPDIR:-/tmp}"; exit 1; }
plan=$work/plan
trap 'fail "stopped"' INT TERM HUP

# Run as the journal ("sh JOURNAL recover"): finishes or undoes the
# install that wrote it.
if [ "$1" = recover ]; then
    me="bundle recovery ($0)"
    tail -c +$((PAYLOAD_OFFSET + 1)) "$0" > "$work/journal" || fail "cannot read the journal"
    phase=$(sed -n '1s/^phase //p' "$work/journal")
    sed 1d "$work/journal" > "$plan" || fail "cannot read the journal"
    case $phase in
    stage) undo_stage && say "undid an install that had replaced nothing yet" ;;
    swap) roll_forward && say "finished an interrupted install" ;;
    back) false ;;
    *) phase= && fail "the journal names no phase" ;;
    esac || { roll_back && say "put the old set back after an interrupted install"; } ||
        fail "recovery failed"
    rm -rf "$work"
    exit 0
fi

# The folders of $1 that do not exist yet and are not planned yet, outermost
# first.
plan_dirs() {
    [ -d "$ROOT/$1" ] && return 0
    case " $planned " in *" $1 "*) return 0 ;; esac
    case $1 in */*) plan_dirs "${1%/*}" ;; esac
    planned="$planned $1"
    echo "dir $1" >> "$plan"
}

have_sha256sum() {
    command -v sha256sum > /dev/null 2>&1
}

# An install that an earlier power cut or kill interrupted is finished or
# undone first.
recover_earlier() {
    names "$JOURNAL"
    remove "$new" || fail "cannot remove $new"
    [ -f "$ROOT/$JOURNAL" ] || return 0
    sh "$ROOT/$JOURNAL" recover || fail "an earlier install could not be finished or undone"
}

# Unpacks the bundle and checks it against its manifest.
unpack() {
    mkdir "$work/tree" || fail "no folder for the bundle"
    tail -c +$((PAYLOAD_OFFSET + 1)) "$0" | tar -xzf - -C "$work/tree" || fail "the bundle does not unpack"
    [ -f "$work/tree/$MANIFEST" ] || fail "the bundle has no manifest ($MANIFEST)"
    if have_sha256sum; then
        (cd "$work/tree" && sha256sum -c "$MANIFEST" > /dev/null 2>&1) || fail "the bundle does not match its manifest"
    fi
}

# The bundle's files, as its manifest names them, and the manifest last.
manifest_files() {
    sed 's/^[0-9a-f]*  *//' "$work/tree/$MANIFEST"; echo "$MANIFEST"
}

# Gives every file of the unpacked bundle to root (when run as root) with
# the bundle's mode for it (see the top). A file the manifest names must be
# a regular one: chown and chmod would follow a link out of the work folder.
own_files() {
    as_root=
    [ "$(id -u)" != 0 ] || as_root=yes
    for f in $(manifest_files); do
        p=$work/tree/$f
        { [ -f "$p" ] && [ ! -h "$p" ]; } || fail "the bundle's $f is not a regular file"
        mode=$DATA_MODE
        [ ! -x "$p" ] || mode=$PROGRAM_MODE
        { [ -z "$as_root" ] || chown 0:0 "$p"; } && chmod "$mode" "$p" ||
            fail "cannot give the bundle's $f to root with mode $mode"
    done
}

# The plan: the journal's folders, then every file of the manifest, and the
# manifest last, each after the folders it needs.
make_plan() {
    : > "$plan"
    planned=
    plan_dirs "${JOURNAL%/*}"
    for f in $(manifest_files); do
        case $f in
        */*) plan_dirs "${f%/*}" ;;
        *) fail "the bundle's file $f is not in a folder" ;;
        esac
        if [ -e "$ROOT/$f" ]; then echo "old $f"; else echo "new $f"; fi >> "$plan"
    done
}

# Copies every file beside its target and gives the file it replaces its
# second name; then checks the copies.
stage() {
    while read -r kind f; do
        if [ "$kind" = dir ]; then
            [ -d "$ROOT/$f" ] || mkdir "$ROOT/$f" || fail "cannot make the folder $f"
            step
            continue
        fi
        names "$f"
        if [ "$kind" = old ]; then
            ln "$ROOT/$f" "$old" || fail "cannot link $f to a second name"
            step
        fi
        cp -p "$work/tree/$f" "$new" || fail "cannot copy $f beside its target"
        step
    done < "$plan"
    have_sha256sum || return 0
    to_copies='s|^\([0-9a-f]*  \)\(.*/\)\([^/]*\)$|\1'"$ROOT"'/\2.\3.vou-new|'
    if ! { sed "$to_copies" "$work/tree/$MANIFEST" > "$work/copies" &&
        sha256sum -c "$work/copies" > "$work/checked" 2>&1; }; then
        fail "a copy beside its target does not match the manifest: $(grep -v ': OK$' "$work/checked" | head -n 1)"
    fi
}

recover_earlier
unpack
own_files
make_plan
phase=stage
mkdir -p "$ROOT/${JOURNAL%/*}" || fail "cannot make the folder of $MANIFEST"
write_journal stage || fail "cannot write the journal $ROOT/$JOURNAL"
stage
write_journal swap || fail "cannot write the journal $ROOT/$JOURNAL"
roll_forward || fail "the install stopped half way"
say "installed the $(grep -c -v '^dir ' "$plan") files of the bundle"
rm -rf "$work"
trap - INT TERM HUP
"$ROOT/etc/init.d/S90update" restart || { say "the update service did not restart"; exit 1; }
exit 0
