#!/usr/bin/env bash
# Whole-session figures with the real programs on a 1920×1080 desktop:
# for each scene frames per second and bandwidth at the viewer, CPU of host
# and viewer, then click-to-photon latency; over the direct link and again
# in relay mode (everything but signaling blocked).
#   bench/system/run.sh [build-dir] [seconds-per-scene]
# MODES="direct" or OMB_SCENE_LIST="" narrow the run; KEEP=1 keeps the logs.
# Runs in a private network namespace with only loopback.
set -uo pipefail
cd "$(dirname "$0")/../.."
B=$(realpath "${1:-build/release}")
SECS=${2:-15}
SCENES=${SCENES:-$(realpath ../shared/bench/scenes.sh 2>/dev/null)}
if [ -z "${OMB_BENCH_NS:-}" ]; then
  exec env OMB_BENCH_NS=1 unshare -n bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
for f in "$B/relay/relay" "$B/host/host" "$B/viewer/viewer" "$B/bench/system/omb_system_probe" \
         "$B/bench/system/omb_click_target"; do
  [ -x "$f" ] || { echo "missing $f (build the release first)"; exit 1; }
done
[ -x "$SCENES" ] || [ -f "$SCENES" ] || { echo "missing the scene script (set SCENES=)"; exit 1; }

W=$(mktemp -d /tmp/omb-sysbench-XXXXXX)
pids=()
source tests/support/programs.sh
cleanup() {
  nft delete table inet omb_block 2>/dev/null
  stop_all
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  for f in "$W"/*/Ombervale/host*.log "$W"/*/Ombervale/viewer.log "$W"/*.out; do
    [ -f "$f" ] && { echo "--- $f"; tail -n 15 "$f"; }
  done
  exit 1
}
ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
hz=$(getconf CLK_TCK)
pct() { awk -v a="$1" -v b="$2" -v hz="$hz" -v s="$SECS" 'BEGIN {printf "%.1f", (b - a) * 100 / (hz * s)}'; }

xvfb HD 1920x1080x24
xvfb VD 1280x800x24
export SCENES_ASSETS=$W/assets
echo "system benchmark: 1920x1080 host desktop, ${SECS}s per scene, $(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg)"
printf '%-7s %-11s %7s %9s %9s %11s\n' mode scene fps kbps host-cpu viewer-cpu

for mode in ${MODES:-direct relay}; do
  M=$W/$mode; mkdir -p "$M/Ombervale" "$M/v/Ombervale"
  vserver=http://127.0.0.1:8090
  if [ $mode = relay ]; then
    "$B/relay/relay" -addr 127.0.0.2:18090 >"$W/relay.out" 2>&1 &
    pids+=($!)
    vserver=http://127.0.0.2:18090
    printf '{"server":"%s"}\n' "$vserver" >"$M/Ombervale/config.json"
    printf '{"server":"%s"}\n' "$vserver" >"$M/v/Ombervale/viewer.json"
    block_all_but_signaling
  fi
  DISPLAY=$HD APPDATA=$M XDG_RUNTIME_DIR=$M HOME=$M ZEPHRANE_SESSION_ID=7 "$B/host/host" >"$W/host-$mode.out" 2>&1 &
  HOST_PID=$!; pids+=($HOST_PID)
  HLOG=$M/Ombervale/host-s7.log
  wait_for "$HLOG" 60 "识别码" || fail "host did not start"
  [ $mode = relay ] && { wait_for "$HLOG" 30 "已连接信令服务器 $vserver" || fail "host did not reach the relay"; }
  CODE=$(python3 -c "import json,sys;print(json.load(open(sys.argv[1]))['device_id'])" "$M/Ombervale/config.json")

  DISPLAY=$VD APPDATA=$M/v XDG_RUNTIME_DIR=$M/v HOME=$M/v QT_QPA_PLATFORM=xcb \
    "$B/viewer/viewer" -connect "$CODE" >"$W/viewer-$mode.out" 2>&1 &
  VIEWER_PID=$!; pids+=($VIEWER_PID)
  VLOG=$M/v/Ombervale/viewer.log
  want="直连=true"; [ $mode = relay ] && want="中转=true"
  wait_for "$VLOG" 60 "$want" || fail "no $mode session"

  for scene in ${OMB_SCENE_LIST-still typing video fullscreen}; do
    bash "$SCENES" "$HD" $scene >"$W/scene.out" 2>&1 &
    SCENE_PID=$!
    sleep 3
    lines=$(grep -c "链路：" "$VLOG")
    h0=$(ticks $HOST_PID); v0=$(ticks $VIEWER_PID)
    sleep "$SECS"
    h1=$(ticks $HOST_PID); v1=$(ticks $VIEWER_PID)
    kill $SCENE_PID; wait $SCENE_PID 2>/dev/null
    kill -0 $VIEWER_PID 2>/dev/null || fail "viewer died during $scene"
    # The viewer logs its displayed frame rate and bit rate every 5 s.
    read -r fps kbps < <(grep "链路：" "$VLOG" | tail -n +$((lines + 1)) |
      sed -n 's/.*fps=\([0-9.]*\) \([0-9.]*\)kbps.*/\1 \2/p' |
      awk '{f += $1; k += $2; n++} END {if (n) printf "%.1f %.0f\n", f / n, k / n; else print "- -"}')
    [ $scene = video ] && video_fps=$fps
    printf '%-7s %-11s %7s %9s %8s%% %10s%%\n' $mode $scene "$fps" "$kbps" \
      "$(pct $h0 $h1)" "$(pct $v0 $v1)"
  done
  kill $VIEWER_PID; wait $VIEWER_PID 2>/dev/null
  sleep 1

  if [ $mode = direct ]; then
    # A 100 MB download while the video scene plays: its throughput against
    # the pacer's 6 MiB/s ceiling, and the frame rate the picture keeps
    # against the video scene's rate without a transfer.
    head -c 100000000 /dev/urandom >"$W/big.bin"
    bash "$SCENES" "$HD" video >"$W/scene.out" 2>&1 &
    SCENE_PID=$!
    sleep 2
    mkdir -p "$M/d/Ombervale" "$M/d/Downloads"
    DISPLAY=$VD APPDATA=$M/d XDG_RUNTIME_DIR=$M/d HOME=$M/d QT_QPA_PLATFORM=xcb \
      "$B/viewer/viewer" -connect "$CODE" -download "$W/big.bin" >"$W/viewer-dl.out" 2>&1 &
    DL_PID=$!; pids+=($DL_PID)
    if wait_for "$M/d/Ombervale/viewer.log" 120 "下载完成"; then
      python3 - "$HLOG" "$M/d/Ombervale/viewer.log" "${video_fps:-0}" <<'PY'
import re, sys
host, viewer, base = open(sys.argv[1]).read(), open(sys.argv[2]).read(), float(sys.argv[3])
m = re.findall(r"文件下发完成: \"big\.bin\"（(\d+) bytes，从 0 起，用时 ([0-9hm.]+)(ms|s)?）", host)
if not m:
    sys.exit("no transfer line in the host log")
n, t, unit = m[-1]
secs = float(t) / 1000 if unit == "ms" else float(t)  # minutes do not happen at these sizes
span = viewer[viewer.find("自测下载"):viewer.find("下载完成")]
fps = [float(x) for x in re.findall(r"链路：.*?fps=([0-9.]+)", span)]
during = sum(fps) / len(fps) if fps else 0
print(f"direct  download {int(n) / 1e6:.0f} MB during video: {int(n) / secs / 1048576:.2f} MiB/s "
      f"(pacer ceiling 6 MiB/s); picture {during:.1f} fps vs {base:.1f} without "
      f"({(during / base * 100) if base else 0:.0f}%, goal >= 80%)")
PY
    else
      echo "direct  download failed: $(tail -n 3 "$M/d/Ombervale/viewer.log")"
    fi
    kill $DL_PID $SCENE_PID; wait $DL_PID $SCENE_PID 2>/dev/null
    sleep 1
  fi

  # Click-to-photon on the still scene with a target that flips colour.
  bash "$SCENES" "$HD" still >"$W/scene.out" 2>&1 &
  SCENE_PID=$!
  sleep 2
  DISPLAY=$HD "$B/bench/system/omb_click_target" 1500 120 240 160 >"$W/target.out" 2>&1 &
  TARGET_PID=$!; pids+=($TARGET_PID)
  for codec in auto jpeg; do
    APPDATA=$M/v XDG_RUNTIME_DIR=$M/v HOME=$M/v timeout 120 "$B/bench/system/omb_system_probe" \
      -connect "$CODE" -server "$vserver" -target 1620,200 -clicks 20 -codec $codec 2>>"$W/probe.out" |
      sed "s/^/$mode /" || echo "$mode click-to-photon ($codec) failed: $(tail -n 3 "$W/probe.out")"
    sleep 1
  done
  kill $SCENE_PID $TARGET_PID; wait $SCENE_PID $TARGET_PID 2>/dev/null
  kill $HOST_PID; wait $HOST_PID 2>/dev/null
  nft delete table inet omb_block 2>/dev/null
done
echo "goals: click-to-photon median <= 50 ms direct, <= 60 ms relay"
