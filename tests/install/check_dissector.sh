#!/usr/bin/env bash
# SPDX-License-Identifier: LicenseRef-vou-board
# The Wireshark dissector is installed where Debian's tshark loads global Lua
# plugins from (for the prefix /usr), and the installed copy loads.
#   check_dissector.sh BUILD_DIR LUA_DIR (relative to the prefix)
set -euo pipefail
build=$1 luadir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
installed=$prefix/$luadir/vou.lua
[[ -f $installed ]] || { echo "not installed: $luadir/vou.lua"; exit 1; }

global=$(tshark -G folders 2>/dev/null | sed -n 's/^Global Lua Plugins:[[:space:]]*//p')
[[ $global == "/usr/$luadir" ]] || { echo "tshark loads global Lua plugins from '$global', not /usr/$luadir"; exit 1; }

tshark -G fields -X "lua_script:$installed" >"$work/fields" 2>"$work/err" || { cat "$work/err"; exit 1; }
if grep -q "Lua: Error" "$work/err"; then
  cat "$work/err"
  exit 1
fi
for field in vou_cap.kind vou.hcheck.status vou.fcheck.status vou.status vou.load.index vou.version.fw \
             vou.product.name vou.buzzer.value; do
  grep -q $'\t'"$field"$'\t' "$work/fields" || { echo "the installed dissector does not register $field"; exit 1; }
done
echo "installed at $luadir/vou.lua; tshark's global Lua plugins: $global; the installed copy loads"
