#!/usr/bin/env bash
# Installs the build into a throw-away prefix and checks the tree: both programs,
# the panel's bundle with its page and the page library, a desktop entry, icon and metainfo per program, all valid
# for desktop-file-validate and appstreamcli, and nothing that ties the tree to
# the prefix it was installed into or to the build directory.
#
# Usage: install-tree.sh BUILD_DIR FCP_APP_ID PANEL_APP_ID BUNDLE_NAME
set -euo pipefail
build=$1 fcp_id=$2 panel_id=$3 bundle=$4
. "$(dirname "$0")/lib.sh"
for tool in desktop-file-validate appstreamcli readelf; do
  command -v "$tool" >/dev/null || fail "$tool is missing (run scripts/setup)"
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/quillora-install.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" || {
  cat "$tmp/install.log" >&2
  fail "cmake --install failed"
}

for f in \
  bin/QuilloraFCP bin/QuilloraWorkflowExtension \
  "share/quillora/$bundle/manifest.json" "share/quillora/$bundle/Resources/panel/index.html" \
  "share/quillora/$bundle/Resources/panel/quillora-bridge.js" \
  share/quillora/sdk/quillora-bridge.js share/quillora/sdk/quillora-bridge.d.ts \
  share/quillora/sdk/quillora-bridge.importmap.html share/quillora/sdk/page-protocol.md \
  "share/applications/$fcp_id.desktop" "share/applications/$panel_id.desktop" \
  "share/metainfo/$fcp_id.metainfo.xml" "share/metainfo/$panel_id.metainfo.xml" \
  "share/icons/hicolor/scalable/apps/$fcp_id.svg" "share/icons/hicolor/scalable/apps/$panel_id.svg"; do
  [ -f "$prefix/$f" ] || fail "$f is not installed"
done

# The page carries the page library itself: it cannot load files beside it.
page=$prefix/share/quillora/$bundle/Resources/panel/index.html
grep -qF '<script type="importmap">' "$page" || fail "the installed page carries no import map"
! grep -qF '@QUILLORA_BRIDGE_IMPORTMAP@' "$page" || fail "the installed page still has its import map marker"

desktop_key() { sed -n "s/^$2=//p" "$1" | head -n1; }

for id in "$fcp_id" "$panel_id"; do
  entry=$prefix/share/applications/$id.desktop
  metainfo=$prefix/share/metainfo/$id.metainfo.xml
  desktop-file-validate "$entry" || fail "$id.desktop does not validate"
  appstreamcli validate --no-net "$metainfo" >"$tmp/as.log" 2>&1 || {
    cat "$tmp/as.log" >&2
    fail "$id.metainfo.xml does not validate"
  }
  # Exec by program name only, so the tree works wherever it is moved.
  exec_line=$(desktop_key "$entry" Exec)
  program=${exec_line%% *}
  [[ $program != */* ]] || fail "$id.desktop runs '$program' by path"
  [ -x "$prefix/bin/$program" ] || fail "$id.desktop runs '$program', which is not installed"
  icon=$(desktop_key "$entry" Icon)
  [ "$icon" = "$id" ] || fail "$id.desktop names icon '$icon'"
  grep -q "<id>$id</id>" "$metainfo" || fail "$id.metainfo.xml has another id"
  grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" ||
    fail "$id.metainfo.xml does not launch $id.desktop"
  grep -q "<binary>$program</binary>" "$metainfo" || fail "$id.metainfo.xml does not provide $program"
done
[ "$(desktop_key "$prefix/share/applications/$panel_id.desktop" Name)" = "Quillora" ] ||
  fail "the panel's menu entry is not named Quillora"

# The session bus starts the panel by its id, from the program's absolute path
# (the bus takes no other), so this one file names the prefix.
service=$prefix/share/dbus-1/services/$panel_id.service
[ -f "$service" ] || fail "no D-Bus service file for $panel_id"
[ "$(sed -n 's/^Name=//p' "$service")" = "$panel_id" ] || fail "the D-Bus service has another name"
[ "$(sed -n 's/^Exec=//p' "$service")" = "$prefix/bin/QuilloraWorkflowExtension --gapplication-service" ] ||
  fail "the D-Bus service does not start the installed panel: $(cat "$service")"
grep -qx "DBusActivatable=true" "$prefix/share/applications/$panel_id.desktop" ||
  fail "the panel's entry is not D-Bus activatable"

# Relocatable: no other text file names the prefix or the build tree, no
# program carries a search path into the build tree.
mv "$prefix" "$tmp/moved"
if grep -rIl --exclude="$panel_id.service" -e "$prefix" -e "$build" "$tmp/moved" >"$tmp/hits"; then
  cat "$tmp/hits" >&2
  fail "installed files name the install prefix or the build directory"
fi
for exe in "$tmp"/moved/bin/*; do
  if readelf -d "$exe" | grep -E 'RPATH|RUNPATH' | grep -qF "$build"; then
    fail "$(basename "$exe") keeps a library search path into the build directory"
  fi
done
echo "ok: install tree complete, entries and metainfo valid, tree relocatable"
