#!/bin/sh
# wine_desktop.sh start DIR | run DIR PROGRAM.exe [ARGS...] | stop DIR
# A Wine prefix whose programs open on a 1280x800 virtual desktop of an Xvfb
# display of its own, kept up between the tests of one run. Wine's and Xvfb's
# own output go to DIR/*.log: their background processes would otherwise hold
# the test's output open.
set -eu
what=$1 dir=$2
shift 2
export WINEPREFIX="$dir/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine=${OMB_WINE:-wine}
wineserver=${OMB_WINESERVER:-wineserver}
# A process's start time (clock ticks since boot), or nothing once it is gone.
start_time() {
  cut -d' ' -f22 "/proc/$1/stat" 2>/dev/null || true
}
case "$what" in
  start)
    "$0" stop "$dir" || true
    rm -rf "$dir"
    mkdir -p "$WINEPREFIX"
    # -displayfd: Xvfb picks a free display and says which once it listens.
    Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$dir/display" </dev/null >"$dir/xvfb.log" 2>&1 &
    echo "$! $(start_time $!)" >"$dir/xvfb.pid"
    i=0
    while [ ! -s "$dir/display" ]; do
      i=$((i + 1))
      if [ $i -gt 100 ]; then echo "Xvfb did not start"; cat "$dir/xvfb.log"; exit 1; fi
      sleep 0.1
    done
    export DISPLAY=":$(cat "$dir/display")"
    "$wineserver" -p </dev/null >"$dir/wine.log" 2>&1
    if ! "$wine" wineboot -i </dev/null >>"$dir/wine.log" 2>&1; then
      cat "$dir/wine.log"
      exit 1
    fi
    # Every program on one virtual desktop, the same size as the display.
    "$wine" reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f </dev/null >>"$dir/wine.log" 2>&1
    "$wine" reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d 1280x800 /f </dev/null >>"$dir/wine.log" 2>&1
    ;;
  run)
    export DISPLAY=":$(cat "$dir/display")"
    exec "$wine" "$@"
    ;;
  stop)
    "$wineserver" -k >/dev/null 2>&1 || true
    "$(dirname "$0")/../support/wine_leftovers.sh" "$WINEPREFIX"
    # Only our own server: the pid of a server that died with a run cut
    # short may belong to another process by now, so the pid is kept with
    # the process's start time and both must still match.
    if [ -f "$dir/xvfb.pid" ]; then
      read -r pid started <"$dir/xvfb.pid" || true
      if [ -n "${pid:-}" ] && [ "$(start_time "$pid")" = "${started:-}" ]; then kill "$pid" 2>/dev/null || true; fi
    fi
    rm -f "$dir/xvfb.pid"
    ;;
  *)
    echo "usage: $0 start|run|stop DIR [PROGRAM ARGS...]" >&2
    exit 2
    ;;
esac
