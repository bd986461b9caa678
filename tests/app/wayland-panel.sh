#!/usr/bin/env bash
# The panel under a headless Wayland compositor (sway), where shells match a
# window to its desktop entry by the toplevel's app_id alone: the app_id is the
# desktop id, and a second start leaves one panel window.
# sway refuses to run as root: as root, the test runs as the unprivileged user
# "nobody" with a HOME and runtime folder of its own. Skips (77) without sway
# or when the build tree cannot be read by that user.
#
# Usage: wayland-panel.sh PANEL_EXECUTABLE APP_ID
set -euo pipefail
panel=$1 app_id=$2
. "$(dirname "$0")/lib.sh"

for tool in sway swaymsg dbus-run-session; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (scripts/setup installs it)"; exit 77; }
done

if [ "$(id -u)" -eq 0 ] && ! runuser -u nobody -- test -x "$panel"; then
  echo "SKIP: the build tree is not readable by nobody, whom sway needs to run as"
  exit 77
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/quillora-wayland.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
mkdir -p "$tmp/home" "$tmp/runtime" "$tmp/state"
chmod 700 "$tmp/runtime"
printf 'output HEADLESS-1 resolution 1280x1024\n' >"$tmp/sway.conf"

as_user=()
if [ "$(id -u)" -eq 0 ]; then
  chown -R nobody "$tmp"
  chmod 755 "$tmp"
  as_user=(runuser -u nobody --)
fi

# Everything below runs as that user, on a private bus, beside the compositor.
cat >"$tmp/inside.sh" <<'INSIDE'
set -euo pipefail
panel=$1 app_id=$2 tmp=$3
sway -c "$tmp/sway.conf" >"$tmp/sway.log" 2>&1 &
sway_pid=$!
trap 'kill $sway_pid 2>/dev/null || true' EXIT
for ((i = 0; i < 200; i++)); do
  socket=$(ls "$XDG_RUNTIME_DIR" 2>/dev/null | grep -E '^wayland-[0-9]+$' | head -n1 || true)
  [ -n "$socket" ] && break
  sleep 0.1
done
[ -n "$socket" ] || { cat "$tmp/sway.log" >&2; echo "FAIL: sway did not start" >&2; exit 1; }
export WAYLAND_DISPLAY=$socket
export SWAYSOCK=$(ls "$XDG_RUNTIME_DIR"/sway-ipc.*.sock | head -n1)
unset DISPLAY

app_ids() { swaymsg -t get_tree | grep -o '"app_id": "[^"]*"' | sed 's/.*: "//; s/"$//'; }
count_panels() { app_ids | grep -cx "$app_id" || true; }

"$panel" >"$tmp/first.log" 2>&1 &
first=$!
for ((i = 0; i < 600; i++)); do [ "$(count_panels)" -ge 1 ] && break; sleep 0.1; done
[ "$(count_panels)" -eq 1 ] || { cat "$tmp/first.log" >&2; echo "FAIL: no toplevel with app_id $app_id; app_ids: $(app_ids | tr '\n' ' ')" >&2; exit 1; }

status=0
"$panel" >"$tmp/second.log" 2>&1 || status=$?
[ "$status" -eq 0 ] || { cat "$tmp/second.log" >&2; echo "FAIL: the second start ended with status $status" >&2; exit 1; }
kill -0 "$first" || { echo "FAIL: the first panel ended" >&2; exit 1; }
sleep 1
[ "$(count_panels)" -eq 1 ] || { echo "FAIL: $(count_panels) panel windows after a second start" >&2; exit 1; }

swaymsg "[app_id=\"$app_id\"] kill" >/dev/null
for ((i = 0; i < 300; i++)); do kill -0 "$first" 2>/dev/null || break; sleep 0.1; done
kill -0 "$first" 2>/dev/null && { echo "FAIL: the panel did not end when its window was closed" >&2; exit 1; }
wait "$first" || { echo "FAIL: the panel ended with status $?" >&2; exit 1; }
echo "ok: app_id $app_id, one window after a second start, status 0 on close"
INSIDE

"${as_user[@]}" env -i PATH="$PATH" HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/runtime" \
  XDG_STATE_HOME="$tmp/state" WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman \
  dbus-run-session -- bash "$tmp/inside.sh" "$panel" "$app_id" "$tmp"
