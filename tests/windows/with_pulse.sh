#!/bin/sh
# with_pulse.sh PROGRAM [ARGS...]
# Runs PROGRAM with a private PulseAudio server of one null sink (48 kHz
# stereo) as its sound server, so that Wine's audio driver finds an output
# device; the server and its folder go when PROGRAM ends. PROGRAM finds the
# server's process id in OMB_PULSE_PID (to take the device away).
set -eu
dir=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT
cat >"$dir/server.pa" <<EOP
load-module module-null-sink sink_name=omb rate=48000 channels=2
load-module module-native-protocol-unix auth-anonymous=1 socket=$dir/native
set-default-sink omb
EOP
env HOME="$dir" XDG_RUNTIME_DIR="$dir" PULSE_RUNTIME_PATH="$dir/rt" PULSE_STATE_PATH="$dir/st" \
  DBUS_SESSION_BUS_ADDRESS=disabled: \
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --disable-shm=yes \
  --log-target=stderr --log-level=error -F "$dir/server.pa" </dev/null >"$dir/pulse.log" 2>&1 &
pid=$!
i=0
while [ ! -S "$dir/native" ]; do
  i=$((i + 1))
  if [ $i -gt 100 ] || ! kill -0 "$pid" 2>/dev/null; then echo "pulseaudio did not start"; cat "$dir/pulse.log"; exit 1; fi
  sleep 0.05
done
PULSE_SERVER="unix:$dir/native" OMB_SOUND_DEVICE=1 OMB_PULSE_PID=$pid "$@"
