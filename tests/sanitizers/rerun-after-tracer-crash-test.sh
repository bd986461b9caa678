#!/usr/bin/env bash
# The rerun wrapper against fake test binaries: it repeats a run, or only the
# failed tests, when LeakSanitizer's tracer crashed, and nothing else.
set -uo pipefail
wrapper=$(dirname "$0")/rerun-after-tracer-crash
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# A fake test binary: the first run prints $work/first, later runs $work/again
# (with their arguments), each with the status in its file's first line.
cat >"$work/fake" <<'FAKE'
#!/usr/bin/env bash
dir=$(dirname "$0")
if [ -e "$dir/ran" ]; then run=again; else run=first; touch "$dir/ran"; fi
echo "args: $*" >>"$dir/calls"
tail -n +2 "$dir/$run"
exit "$(head -1 "$dir/$run")"
FAKE
chmod +x "$work/fake"

crash=$'Tracer caught signal 11: addr=0x70a8 pc=0x1 sp=0x2\n==1==LeakSanitizer has encountered a fatal error.'

check() {  # name, expected status, expected calls (one line each), first run, later runs
  local name=$1 want=$2 calls=$3
  rm -f "$work/ran" "$work/calls"
  printf '%s\n' "$4" >"$work/first"
  printf '%s\n' "$5" >"$work/again"
  "$wrapper" "$work/fake" --keep-session-bus >/dev/null 2>&1
  local got=$?
  if [ "$got" -ne "$want" ] || [ "$(cat "$work/calls")" != "$calls" ]; then
    echo "FAIL $name: status $got (want $want), calls:"; cat "$work/calls"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

check "a pass runs once" 0 "args: --keep-session-bus" \
  "0"$'\n'"[  PASSED  ] 2 tests." "1"
check "a plain failure is returned" 1 "args: --keep-session-bus" \
  "1"$'\n'"[ RUN      ] A.b"$'\n'"[  FAILED  ] A.b (3 ms)" "0"
check "the binary's own tracer crash runs it again" 0 \
  $'args: --keep-session-bus\nargs: --keep-session-bus' \
  "1"$'\n'"[  PASSED  ] 2 tests."$'\n'"$crash" "0"
check "a leak report is never run again" 1 "args: --keep-session-bus" \
  "1"$'\n'"$crash"$'\n'"ERROR: LeakSanitizer: detected memory leaks" "0"
check "a panel's tracer crash runs only the tests it failed" 0 \
  $'args: --keep-session-bus\nargs: --keep-session-bus --gtest_filter=A.c:B.d' \
  "1"$'\n'"[ RUN      ] A.b"$'\n'"[       OK ] A.b (1 ms)"$'\n'"[ RUN      ] A.c"$'\n'"$crash"$'\n'"[  FAILED  ] A.c (2 ms)"$'\n'"[ RUN      ] B.d"$'\n'"$crash"$'\n'"[  FAILED  ] B.d (2 ms)"$'\n'"[  FAILED  ] A.c"$'\n'"[  FAILED  ] B.d" \
  "0"
check "a test that failed without the crash keeps the failure" 1 "args: --keep-session-bus" \
  "1"$'\n'"[ RUN      ] A.c"$'\n'"$crash"$'\n'"[  FAILED  ] A.c (2 ms)"$'\n'"[ RUN      ] B.d"$'\n'"[  FAILED  ] B.d (2 ms)" \
  "0"
check "the second run's failure is returned" 1 \
  $'args: --keep-session-bus\nargs: --keep-session-bus --gtest_filter=A.c' \
  "1"$'\n'"[ RUN      ] A.c"$'\n'"$crash"$'\n'"[  FAILED  ] A.c (2 ms)" \
  "1"$'\n'"[ RUN      ] A.c"$'\n'"[  FAILED  ] A.c (2 ms)"
[ "$failures" -eq 0 ]
