#!/usr/bin/env bash
# Runs the real QuilloraFCP on an X display: one window with its title, centred,
# fixed in size; a second launch raises it instead of adding one; a screenshot is
# kept; closing the window as a window manager would ends the program with 0.
#
# Usage: container-window.sh QUILLORA_FCP SEND_CLOSE_REQUEST APP_ID ARTIFACTS_DIR
set -euo pipefail
program=$1 send_close=$2 app_id=$3 artifacts=$4
. "$(dirname "$0")/lib.sh"
title="Quillora for Final Cut Pro"

"$program" &
pid=$!
trap 'kill "$pid" 2>/dev/null || true' EXIT
window=$(window_titled "$title")
[ "$(count_windows_titled "$title")" -eq 1 ] || fail "more than one window titled '$title'"
xprop -id "$window" _GTK_APPLICATION_ID | grep -q "\"$app_id\"" ||
  fail "the window does not belong to application $app_id"

# Not resizable: the window manager is told one size as both minimum and maximum.
hints=$(xprop -id "$window" WM_NORMAL_HINTS)
min=$(sed -n 's/.*minimum size: \([0-9]* by [0-9]*\).*/\1/p' <<<"$hints")
max=$(sed -n 's/.*maximum size: \([0-9]* by [0-9]*\).*/\1/p' <<<"$hints")
[ -n "$min" ] && [ "$min" = "$max" ] || fail "window size not fixed: min '$min', max '$max'"

# Centred horizontally, a little above the vertical centre. The program moves
# the window once it knows its size, so allow it a moment.
read -r screen_w screen_h < <(xdotool getdisplaygeometry)
centred=0
for ((i = 0; i < 6000; i++)); do
  x=$(window_info "$window" "Absolute upper-left X")
  y=$(window_info "$window" "Absolute upper-left Y")
  w=$(window_info "$window" Width)
  h=$(window_info "$window" Height)
  dx=$((2 * x + w - screen_w))
  if ((dx >= -2 && dx <= 2 && y > 0 && 2 * y + h < screen_h)); then
    centred=1
    break
  fi
  sleep 0.1
done
((centred)) || fail "window at ${x},${y} size ${w}x${h} is not centred on ${screen_w}x${screen_h}"

# A second launch hands over to the running one and ends; still one window.
status=0
timeout 600 "$program" || status=$?
[ "$status" -eq 0 ] || fail "a second launch ended with status $status"
sleep 1
[ "$(count_windows_titled "$title")" -eq 1 ] || fail "a second launch added a window"
kill -0 "$pid" 2>/dev/null || fail "the first instance ended on a second launch"

mkdir -p "$artifacts"
if command -v import >/dev/null; then
  import -window "$window" "$artifacts/quillora-fcp.png" && echo "screenshot: $artifacts/quillora-fcp.png"
else
  echo "note: ImageMagick's import is missing; no screenshot taken"
fi

"$send_close" "$window"
wait_for_exit "$pid" 600
trap - EXIT
[ "$exit_status" -eq 0 ] || fail "QuilloraFCP ended with status $exit_status after its window was closed"
echo "ok: one centred window, raised on a second launch; closing it quits with status 0"
