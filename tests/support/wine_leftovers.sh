#!/bin/sh
# wine_leftovers.sh PREFIX — ends the processes still running in the Wine
# prefix PREFIX. Wine's own services (services.exe, winedevice.exe) can
# outlive `wineserver -k` when their server went first, and then spin on,
# one set per test run. Runs without WINEPREFIX itself, so that it never
# matches its own processes.
set -u
prefix=$1
exec env -u WINEPREFIX sh -c '
  for dir in /proc/[0-9]*; do
    pid=${dir#/proc/}
    [ "$pid" = $$ ] && continue
    if { tr "\0" "\n" <"$dir/environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$1"; then
      kill -9 "$pid" 2>/dev/null
    fi
  done
  exit 0' sh "$prefix"
