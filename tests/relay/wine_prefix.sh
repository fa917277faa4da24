#!/bin/sh
# wine_prefix.sh start|stop PREFIX — a fresh Wine prefix for one test run,
# with its server kept up between the tests that run the Windows relay, and
# that server stopped afterwards. Wine's own output goes to PREFIX.log: its
# background processes would otherwise hold the test's output open.
set -eu
what=$1 prefix=$2
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# Console programs only: no window of Wine's may open on a desktop.
unset DISPLAY WAYLAND_DISPLAY
wineserver=${OMB_WINESERVER:-wineserver}
case "$what" in
  start)
    "$wineserver" -k >/dev/null 2>&1 || true
    "$(dirname "$0")/../support/wine_leftovers.sh" "$prefix"
    rm -rf "$prefix"
    mkdir -p "$prefix"
    "$wineserver" -p </dev/null >"$prefix.log" 2>&1
    if ! "${OMB_WINE:-wine}" wineboot -i </dev/null >>"$prefix.log" 2>&1; then
      cat "$prefix.log"
      exit 1
    fi
    ;;
  stop)
    "$wineserver" -k >/dev/null 2>&1 || true
    "$(dirname "$0")/../support/wine_leftovers.sh" "$prefix"
    ;;
esac
