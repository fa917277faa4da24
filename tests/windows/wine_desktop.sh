#!/bin/sh
# wine_desktop.sh start DIR | run DIR PROGRAM.exe [ARGS...] | stop DIR
# A Wine prefix whose programs open on a 1280x800 virtual desktop. The prefix
# is made once per test run; each program gets a display server, a Wine
# server and a desktop of its own, all ended with it, so that whatever one
# program leaves behind (a stuck desktop, a grab) cannot reach the next.
# Wine's and Xvfb's own output go to DIR/*.log: their background processes
# would otherwise hold the test's output open.
set -eu
what=$1 dir=$2
shift 2
export WINEPREFIX="$dir/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine=${OMB_WINE:-wine}
wineserver=${OMB_WINESERVER:-wineserver}
leftovers="$(dirname "$0")/../support/wine_leftovers.sh"

# Ends the prefix's Wine server and whatever still runs in the prefix.
end_wine() {
  "$wineserver" -k >/dev/null 2>&1 || true
  "$leftovers" "$WINEPREFIX"
}

case "$what" in
  start)
    unset DISPLAY
    end_wine
    rm -rf "$dir"
    mkdir -p "$WINEPREFIX"
    if ! "$wine" wineboot -i </dev/null >"$dir/wine.log" 2>&1; then
      cat "$dir/wine.log"
      exit 1
    fi
    # Every program on one virtual desktop, the same size as the display.
    "$wine" reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f </dev/null >>"$dir/wine.log" 2>&1
    "$wine" reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d 1280x800 /f </dev/null >>"$dir/wine.log" 2>&1
    end_wine
    ;;
  run)
    # -displayfd: Xvfb picks a free display and says which once it listens.
    display=$(mktemp "$dir/display.XXXXXX")
    Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$display" </dev/null >>"$dir/xvfb.log" 2>&1 &
    xvfb=$!
    i=0
    while [ ! -s "$display" ]; do
      i=$((i + 1))
      if [ $i -gt 100 ] || ! kill -0 "$xvfb" 2>/dev/null; then echo "Xvfb did not start"; cat "$dir/xvfb.log"; exit 1; fi
      sleep 0.1
    done
    export DISPLAY=":$(cat "$display")"
    rc=0
    "$wine" "$@" || rc=$?
    end_wine
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
    rm -f "$display"
    exit $rc
    ;;
  stop)
    end_wine
    ;;
  *)
    echo "usage: $0 start|run|stop DIR [PROGRAM ARGS...]" >&2
    exit 2
    ;;
esac
