# Shared by the app tests' scripts: window lookup and orderly closing on X11.

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Prints the id of the one visible window whose title is exactly $1.
window_titled() {
  local title=$1 ids
  ids=$(timeout 600 xdotool search --sync --onlyvisible --name "^${title}\$") ||
    fail "no window titled '$title' appeared within 60 s"
  echo "$ids" | head -n1
}

count_windows_titled() {
  xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | wc -l
}

# Prints the id of the first visible window of process $1.
window_of_process() {
  local ids
  ids=$(timeout 600 xdotool search --sync --onlyvisible --pid "$1") ||
    fail "process $1 showed no window within 120 s"
  echo "$ids" | head -n1
}

# Waits up to $2 seconds for process $1 (a child of this shell, so not to be
# called in a subshell) to end and sets exit_status; fails if it still runs.
wait_for_exit() {
  local pid=$1 seconds=$2 i
  exit_status=0
  for ((i = 0; i < seconds * 10; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && fail "process $pid still runs $seconds s after its window was asked to close"
  wait "$pid" || exit_status=$?
}

# Field $2 of xwininfo's report on window $1, e.g. "Width" or "Absolute upper-left X".
window_info() {
  xwininfo -id "$1" | sed -n "s/^ *$2: *//p"
}
