#!/usr/bin/env bash
# Installs dependencies, builds, and shows a remote session on this machine:
# the host shares a desktop (its own signaling service, no relay needed) and
# the viewer connects to it by the host's code.
#   With a desktop ($DISPLAY set): host and viewer run on it; close the viewer
#   window to end.
#   Without one (servers, CI): two virtual displays, the host's with a few
#   windows; the viewer connects, saves a snapshot and everything stops.
# For connections across networks run the relay instead:
#   build/release/relay/relay -addr :8090   and set "server" in both programs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
if [ -z "${OMB_RUN_SKIP_BUILD:-}" ]; then
  scripts/install-deps.sh
  scripts/build.sh release
fi
bin=$root/build/release
work=${OMB_RUN_DIR:-/tmp/ombervale-run}

die() { echo "run: $*" >&2; exit 1; }
[ -x "$bin/host/host" ] && [ -x "$bin/viewer/viewer" ] || die "programs missing in $bin (build failed?)"

# Headless runs stay off the network: a private namespace with only loopback.
if [ -z "${DISPLAY:-}" ] && [ -z "${OMB_IN_NETNS:-}" ] && [ "$(id -u)" = 0 ]; then
  exec env OMB_IN_NETNS=1 OMB_RUN_SKIP_BUILD=1 scripts/netns.sh "$0" "$@"
fi

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT INT TERM

tail_log() { echo "--- $1 (last lines)"; tail -n 15 "$1" 2>/dev/null || true; }

rm -rf "$work"; mkdir -p "$work/host" "$work/viewer"

# Starts Xvfb of size $2 on a display it picks itself and puts the number in
# the variable $1. -noreset: the server keeps the desktop's background when
# its last client (xsetroot) leaves.
start_xvfb() {
  local f=$work/xvfb-$1 n= _
  command -v Xvfb >/dev/null || die "Xvfb is not installed (apt-get install xvfb)"
  Xvfb -displayfd 3 -screen 0 "$2" -nolisten tcp -noreset 3>"$f.display" >"$f.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do
    read -r n <"$f.display" 2>/dev/null && [ -n "$n" ] && break
    sleep 0.1
  done
  [ -n "$n" ] || { tail_log "$f.log"; die "Xvfb ($1) did not start"; }
  printf -v "$1" '%s' "$n"
}

if [ -n "${DISPLAY:-}" ]; then
  host_display=$DISPLAY; viewer_display=$DISPLAY; headless=
else
  headless=1
  start_xvfb hd 1920x1080x24
  start_xvfb vd 1600x1000x24
  host_display=:$hd; viewer_display=:$vd
  # Something to look at on the shared desktop.
  DISPLAY=$host_display xsetroot -solid '#2d5a88' 2>/dev/null || true
  DISPLAY=$host_display xterm -geometry 90x24+60+60 -bg '#fdf6e3' -fg black -e top >/dev/null 2>&1 &
  pids+=($!)
  DISPLAY=$host_display xterm -geometry 60x12+900+500 -bg black -fg '#7fff7f' \
    -e sh -c 'while :; do date; ls -l /usr/bin | head -8; sleep 1; done' >/dev/null 2>&1 &
  pids+=($!)
fi

DISPLAY=$host_display APPDATA=$work/host "$bin/host/host" >"$work/host.out" 2>&1 &
host_pid=$!; pids+=($host_pid)
cfg=$work/host/Ombervale/config.json
for _ in $(seq 100); do
  [ -s "$cfg" ] && break
  kill -0 $host_pid 2>/dev/null || { tail_log "$(ls $work/host/Ombervale/host*.log 2>/dev/null | head -1)"; tail_log "$work/host.out"; die "the host exited"; }
  sleep 0.1
done
code=$(python3 -c "import json,sys;print(json.load(open(sys.argv[1]))['device_id'])" "$cfg") || die "no host code in $cfg"
echo "run: host is up on display $host_display with code $code"

snap=$work/snapshot.png
viewer_args=(-connect "$code")
[ -n "$headless" ] && viewer_args+=(-snap "$snap")
DISPLAY=$viewer_display APPDATA=$work/viewer "$bin/viewer/viewer" "${viewer_args[@]}" >"$work/viewer.out" 2>&1 &
viewer_pid=$!; pids+=($viewer_pid)

if [ -z "$headless" ]; then
  echo "run: viewer window open; close it to stop"
  wait $viewer_pid || true
  exit 0
fi

for _ in $(seq 150); do
  [ -s "$snap" ] && break
  kill -0 $viewer_pid 2>/dev/null || break
  sleep 0.1
done
if [ ! -s "$snap" ]; then
  tail_log "$work/viewer/Ombervale/viewer.log"; tail_log "$(ls $work/host/Ombervale/host*.log 2>/dev/null | head -1)"
  die "the viewer saved no snapshot"
fi
DISPLAY=$viewer_display import -window root "$work/viewer-window.png" 2>/dev/null || true
echo "run: the viewer saw the host's desktop: $snap"
[ -s "$work/viewer-window.png" ] && echo "run: the viewer's window: $work/viewer-window.png"
echo "run: logs: $(ls $work/host/Ombervale/host*.log | head -1), $work/viewer/Ombervale/viewer.log"
