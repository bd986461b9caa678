#!/usr/bin/env bash
# Makes the .deb with CPack, checks that lintian finds nothing to warn about
# and that it declares the runtime libraries,
# installs it with apt-get, starts both installed programs from /usr/bin on the
# X display and closes their windows, then removes the package again.
# Needs root; skips (status 77) otherwise, and when a quillora package is
# already installed, which it leaves alone.
#
# Usage: debian-package.sh BUILD_DIR SEND_CLOSE_REQUEST
set -euo pipefail
build=$1 send_close=$2
. "$(dirname "$0")/lib.sh"
package=quillora

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: installing the .deb needs root; run the suite as root to include this test"
  exit 77
fi
if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed"; then
  echo "SKIP: a $package package is already installed here; this test neither replaces nor removes it"
  exit 77
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/quillora-deb.XXXXXX")
pids=()
installed=0
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  if ((installed)); then
    DEBIAN_FRONTEND=noninteractive apt-get remove -y -q -o DPkg::Lock::Timeout=300 "$package" >/dev/null ||
      echo "WARNING: could not remove $package; remove it by hand" >&2
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

(cd "$tmp" && cpack -G DEB -B "$tmp" --config "$build/CPackConfig.cmake") >"$tmp/cpack.log" 2>&1 || {
  cat "$tmp/cpack.log" >&2
  fail "cpack -G DEB failed"
}
deb=$(find "$tmp" -maxdepth 1 -name "${package}_*.deb" | head -n1)
[ -n "$deb" ] || fail "cpack made no ${package}_*.deb"
echo "package: $(basename "$deb")"

# What a Debian maintainer's tools say of it: no error and no warning.
if command -v lintian >/dev/null; then
  lintian --fail-on error,warning --tag-display-limit 0 "$deb" >"$tmp/lintian.log" 2>&1 || {
    cat "$tmp/lintian.log" >&2
    fail "lintian reports errors or warnings"
  }
  echo "lintian: $(grep -c . "$tmp/lintian.log" || true) line(s) below warnings"
else
  fail "lintian is not installed (scripts/setup installs it)"
fi

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for lib in libgtk-4-1 libwebkitgtk-6.0-4 libsecret-1-0 libcurl4 libicu72; do
  grep -Eq "(^|, )$lib( |,|$)" <<<"$depends" || fail "Depends does not list $lib"
done
# Automatic proxy settings need GIO's resolvers and a PAC runner.
recommends=$(dpkg-deb -f "$deb" Recommends)
for pkg in glib-networking libproxy1-plugin-webkit; do
  grep -Eq "(^|, )$pkg( |,|$)" <<<"$recommends" || fail "Recommends does not list $pkg"
done
contents=$(dpkg-deb -c "$deb")
for f in ./usr/bin/QuilloraFCP ./usr/bin/QuilloraWorkflowExtension \
  ./usr/share/quillora/ ./usr/share/applications/ ./usr/share/metainfo/ ./usr/share/icons/hicolor/scalable/apps/ \
  ./usr/share/man/man1/QuilloraFCP.1.gz ./usr/share/man/man1/QuilloraWorkflowExtension.1.gz \
  ./usr/share/doc/quillora/copyright ./usr/share/doc/quillora/changelog.Debian.gz \
  ./usr/share/dbus-1/services/com.quillora.editor_plugins.WorkflowExtension.service; do
  grep -qF " $f" <<<"$contents" || fail "the package lacks $f"
done

installed=1
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
  -o DPkg::Lock::Timeout=300 "$deb" >"$tmp/apt.log" 2>&1 || {
  cat "$tmp/apt.log" >&2
  fail "apt-get install of the package failed"
}

/usr/bin/QuilloraFCP &
fcp=$!
pids+=("$fcp")
/usr/bin/QuilloraWorkflowExtension &
panel=$!
pids+=("$panel")
fcp_window=$(window_titled "Quillora for Final Cut Pro")
panel_window=$(window_of_process "$panel")
echo "windows: QuilloraFCP $fcp_window, QuilloraWorkflowExtension $panel_window"

"$send_close" "$fcp_window"
"$send_close" "$panel_window"
wait_for_exit "$fcp" 600
[ "$exit_status" -eq 0 ] || fail "the installed QuilloraFCP ended with status $exit_status"
wait_for_exit "$panel" 600
[ "$exit_status" -eq 0 ] || fail "the installed QuilloraWorkflowExtension ended with status $exit_status"
pids=()

DEBIAN_FRONTEND=noninteractive apt-get remove -y -q -o DPkg::Lock::Timeout=300 "$package" >"$tmp/apt.log" 2>&1 || {
  cat "$tmp/apt.log" >&2
  fail "apt-get remove failed"
}
installed=0
[ ! -e /usr/bin/QuilloraFCP ] && [ ! -e /usr/bin/QuilloraWorkflowExtension ] ||
  fail "programs remain after the package was removed"
echo "ok: the .deb declares its libraries, installs, both programs open and close, and it is removed"
