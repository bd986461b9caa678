#!/usr/bin/env bash
# Runs the real QuilloraFCP with arguments as a desktop or a user may give them:
# --help and --version are answered briefly with status 0 and no window; file
# arguments and unknown options are ignored, the window comes up as usual, no
# GLib warning or critical is printed, and closing the window ends it with 0.
#
# Usage: container-arguments.sh QUILLORA_FCP SEND_CLOSE_REQUEST VERSION
set -euo pipefail
program=$1 send_close=$2 version=$3
. "$(dirname "$0")/lib.sh"
title="Quillora for Final Cut Pro"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

for option in --help -h; do
  status=0
  timeout 600 "$program" "$option" >"$out/stdout" 2>"$out/stderr" || status=$?
  [ "$status" -eq 0 ] || fail "$option ended with status $status"
  grep -q '^Usage: QuilloraFCP \[FILE\.\.\.\]$' "$out/stdout" || fail "$option printed no usage: $(cat "$out/stdout")"
  [ "$(wc -l <"$out/stdout")" -le 10 ] || fail "$option printed more than a brief help"
  [ ! -s "$out/stderr" ] || fail "$option wrote to stderr: $(cat "$out/stderr")"
done

status=0
timeout 600 "$program" --version >"$out/stdout" 2>"$out/stderr" || status=$?
[ "$status" -eq 0 ] || fail "--version ended with status $status"
[ "$(cat "$out/stdout")" = "QuilloraFCP $version" ] || fail "--version printed '$(cat "$out/stdout")'"
[ ! -s "$out/stderr" ] || fail "--version wrote to stderr: $(cat "$out/stderr")"
[ "$(count_windows_titled "$title")" -eq 0 ] || fail "--help or --version showed a window"

printf 'x' >"$out/clip.mp4"
for arguments in "$out/clip.mp4" "--unknown-option $out/clip.mp4 $out/missing.mov"; do
  # shellcheck disable=SC2086
  G_DEBUG=fatal-criticals "$program" $arguments >"$out/stdout" 2>"$out/stderr" &
  pid=$!
  window=$(window_titled "$title")
  "$send_close" "$window"
  wait_for_exit "$pid" 600
  [ "$exit_status" -eq 0 ] || fail "with '$arguments' it ended with status $exit_status: $(cat "$out/stderr")"
  ! grep -Eq 'CRITICAL|WARNING|can not open files' "$out/stderr" ||
    fail "with '$arguments' it complained: $(cat "$out/stderr")"
done
echo "ok: --help and --version answered; files and unknown options ignored, window shown, status 0"
