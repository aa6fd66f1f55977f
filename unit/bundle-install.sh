#!/bin/sh
# The finishing script (upgradefinish) of a bundle update, made by
# vou-update pack --bundle: installs the unit bundle that follows this text
# (a gzip tar, from byte PAYLOAD_OFFSET of this file) onto the root file
# system, then restarts the update service so that the new one serves.
#
# Every file of the bundle is first copied beside the one it replaces (same
# folder, so the same file system) as .NAME.vou-new and checked against the
# bundle's manifest; only once all of them are in place does each replace
# its target by a rename. A full disk, a bad byte or a stop before that
# point leaves the old set whole and nothing of the new one behind; a rename
# is atomic, so no program is ever seen half written. Files of an older
# bundle that this one lacks are left where they are.
#
# The restart comes last: run from the service's own finishing script,
# S90update restart asks the service to end once it has answered the
# install, and starts the new one after it.
#
# Needs of the unit: sh, tar with gzip, cp, mv, rm, mkdir, mktemp, tail -c;
# sha256sum when there is one (the manifest is then checked twice: in the
# unpacked bundle and in every copy beside its target).
#
# VOU_BUNDLE_ROOT: the root file system to install onto (empty: /), for
# tests; its etc/init.d/S90update is the one restarted.
PAYLOAD_OFFSET=@PAYLOAD_OFFSET@
ROOT=${VOU_BUNDLE_ROOT:-}
MANIFEST=usr/share/vou-board/bundle.sha256

say() { echo "upgradefinish: $*"; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vou-bundle.XXXXXX") || { say "no work folder in ${TMPDIR:-/tmp}"; exit 1; }
staged=$work/staged
: > "$staged"

# The copy of bundle file $1 beside its target.
beside() {
    echo "$ROOT/$(dirname "$1")/.$(basename "$1").vou-new"
}

# Removes every copy made so far and the work folder; ends with status 1.
fail() {
    say "$*: nothing installed, the board software is as it was"
    while read -r f; do
        rm -f "$(beside "$f")"
    done < "$staged"
    rm -rf "$work"
    exit 1
}

have_sha256sum() {
    command -v sha256sum > /dev/null 2>&1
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

# Copies every file of the manifest, and the manifest last, beside its
# target, and checks each copy.
stage() {
    for f in $(sed 's/^[0-9a-f]*  *//' "$work/tree/$MANIFEST") "$MANIFEST"; do
        mkdir -p "$ROOT/$(dirname "$f")" || fail "cannot make the folder of $f"
        echo "$f" >> "$staged"
        cp -p "$work/tree/$f" "$(beside "$f")" || fail "cannot copy $f beside its target"
        if have_sha256sum && [ "$f" != "$MANIFEST" ]; then
            want=$(grep "  $f\$" "$work/tree/$MANIFEST" | cut -d' ' -f1)
            got=$(sha256sum < "$(beside "$f")" | cut -d' ' -f1)
            [ "$want" = "$got" ] || fail "the copy of $f beside its target does not match the manifest"
        fi
    done
}

# Puts every copy in place of its target, one rename each.
swap() {
    n=0
    while read -r f; do
        mv -f "$(beside "$f")" "$ROOT/$f" || { say "cannot put $f in place: $n files of the bundle are in"; exit 1; }
        n=$((n + 1))
    done < "$staged"
    say "installed the $n files of the bundle"
}

unpack
stage
swap
rm -rf "$work"
sync
"$ROOT/etc/init.d/S90update" restart || { say "the update service did not restart"; exit 1; }
exit 0
