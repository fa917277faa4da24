#!/bin/sh
# sink_goes_away.sh PROGRAM [ARGS...]   (inside with_pulse.sh)
# Runs PROGRAM with OMB_SOUND_MARK naming a file (as Wine sees it); once
# PROGRAM creates that file the sound server is killed, so PROGRAM sees its
# device go away. PROGRAM's status is this script's.
set -eu
dir=$(mktemp -d)
prog=
cleanup() {
  if [ -n "$prog" ]; then kill "$prog" 2>/dev/null || true; wait "$prog" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT
OMB_SOUND_MARK="Z:$dir/playing" "$@" &
prog=$!
while [ ! -e "$dir/playing" ]; do
  if ! kill -0 "$prog" 2>/dev/null; then break; fi
  sleep 0.05
done
if [ -e "$dir/playing" ]; then kill "$OMB_PULSE_PID"; fi
status=0
wait "$prog" || status=$?
prog=
exit $status
