#!/usr/bin/env bash
# Whole-session figures with the real programs on a 1920×1080 desktop:
# for each scene frames per second and bandwidth at the viewer, CPU of host
# and viewer, then click-to-photon latency; over the direct link and again
# in relay mode (everything but signaling blocked). Then the tools a user
# might pick instead on the same display and scenes: two VNC servers read by
# omb_rfb_probe, and x11grab + libx264 into a decoder; and our figures as
# ratios to theirs.
#   bench/system/run.sh [build-dir] [seconds-per-scene]
# MODES="direct peers" or OMB_SCENE_LIST="" narrow the run (MODES=relay-jpeg:
# relay mode with JPEG tiles); KEEP=1 keeps the logs.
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
         "$B/bench/system/omb_click_target" "$B/bench/system/omb_rfb_probe"; do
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
  for f in "$W"/*/Ombervale/host*.log "$W"/*/Ombervale/viewer.log "$W"/*.out "$W"/rfb.err; do
    [ -f "$f" ] && { echo "--- $f"; tail -n 15 "$f"; }
  done
  exit 1
}
ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
# CPU ticks of a process and all its descendants: their own time, and that of
# their children already reaped, so a child that came and went between two
# samples counts too. The name field may hold spaces: fields are taken after
# its closing parenthesis.
tree_ticks() {
  cat /proc/[0-9]*/stat 2>/dev/null | awk -v root="$1" '
    { s = $0; while ((k = index(s, ")")) > 0) s = substr(s, k + 1)
      split(s, f, " "); parent[$1] = f[2]; own[$1] = f[12] + f[13] + f[14] + f[15] }
    END { for (p in own) { q = p; while (q != root && q in parent && q > 1) q = parent[q]
                           if (q == root) sum += own[p] }
          print sum + 0 }'
}
hz=$(getconf CLK_TCK)
pct() { awk -v a="$1" -v b="$2" -v hz="$hz" -v s="$SECS" 'BEGIN {printf "%.1f", (b - a) * 100 / (hz * s)}'; }

xvfb HD 1920x1080x24
xvfb VD 1280x800x24
export SCENES_ASSETS=$W/assets
echo "system benchmark: 1920x1080 host desktop, ${SECS}s per scene, $(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg)"
printf '%-7s %-11s %7s %9s %9s %11s\n' mode scene fps kbps host-cpu viewer-cpu
# The same scenes served by other tools on the host display: TigerVNC's
# scraping server and x11vnc with their defaults, read by omb_rfb_probe
# (Tight, JPEG quality 8, compression 2, as a desktop viewer asks), and
# x11grab + libx264 (ultrafast, zerolatency) piped into a decoding ffmpeg.
# Server CPU includes children; the viewer column is the decoder's (the
# probe does not decode, so it has none). A VNC server sends many partial
# updates per screen change: its fps is the 60 Hz intervals that got one
# (what a viewer could show), its raw update count in the last column.
peer_ticks() { tree_ticks $PEER_PID; }
# The latest value of a key in an ffmpeg -progress file.
progress() { grep "^$2=" "$1" 2>/dev/null | tail -n 1 | cut -d= -f2; }
run_peers() {
  local peer port scene s0 s1 c0 c1 t0 t1 fps kbps ups ccpu line i
  command -v X0tigervnc >/dev/null && command -v x11vnc >/dev/null ||
    fail "the VNC servers are not installed (scripts/install-deps.sh)"
  printf '%-7s %-11s %7s %9s %9s %11s %9s\n' peer scene fps kbps srv-cpu viewer-cpu updates/s
  for peer in x0vnc x11vnc x264; do
    case $peer in
      x0vnc) port=5901
        X0tigervnc -display "$HD" -SecurityTypes None -rfbport $port -localhost >"$W/peer-$peer.out" 2>&1 & ;;
      x11vnc) port=5902
        x11vnc -display "$HD" -rfbport $port -localhost -nopw -shared -forever -quiet >"$W/peer-$peer.out" 2>&1 & ;;
      x264)
        rm -f "$W/ts"; mkfifo "$W/ts"
        ffmpeg -nostdin -loglevel error -progress "$W/enc.progress" -stats_period 0.1 \
          -f x11grab -framerate 30 -video_size 1920x1080 -i "$HD" \
          -c:v libx264 -preset ultrafast -tune zerolatency -pix_fmt yuv420p -f mpegts -y "$W/ts" \
          >"$W/peer-$peer.out" 2>&1 &
        PEER_PID=$!; pids+=($PEER_PID)
        ffmpeg -nostdin -loglevel error -progress "$W/dec.progress" -stats_period 0.1 \
          -probesize 500000 -analyzeduration 200000 -f mpegts -i "$W/ts" -fps_mode passthrough -f null - \
          >"$W/peer-decoder.out" 2>&1 &
        DEC_PID=$!; pids+=($DEC_PID)
        # Frames decoded from the start, so none is caught up later in a window.
        for ((i = 0; i < 100; i++)); do
          [ "$(progress "$W/dec.progress" frame)" -gt 0 ] 2>/dev/null && break
          sleep 0.1
        done ;;
    esac
    [ $peer = x264 ] || { PEER_PID=$!; pids+=($PEER_PID); }
    sleep 2
    kill -0 $PEER_PID 2>/dev/null || fail "$peer did not start"
    for scene in ${OMB_SCENE_LIST-still typing video fullscreen}; do
      bash "$SCENES" "$HD" $scene >"$W/scene.out" 2>&1 &
      SCENE_PID=$!
      sleep 2
      if [ $peer = x264 ]; then
        sleep 1
        CL_PID=$DEC_PID
        f0=$(progress "$W/dec.progress" frame); b0=$(progress "$W/enc.progress" total_size)
      else
        # One second of warm-up takes the first whole screen out of the count.
        "$B/bench/system/omb_rfb_probe" -port $port -duration "$SECS" -warmup 1 >"$W/rfb.out" 2>>"$W/rfb.err" &
        CL_PID=$!; pids+=($CL_PID)
        sleep 1
      fi
      s0=$(peer_ticks); c0=$(ticks $CL_PID); t0=$(date +%s.%N)
      sleep "$SECS"
      s1=$(peer_ticks); c1=$(ticks $CL_PID); t1=$(date +%s.%N)
      if [ $peer = x264 ]; then
        f1=$(progress "$W/dec.progress" frame); b1=$(progress "$W/enc.progress" total_size)
        read -r fps kbps < <(awk -v f0="${f0:-0}" -v f1="${f1:-0}" -v b0="${b0:-0}" -v b1="${b1:-0}" \
          -v t="$(awk -v a=$t0 -v b=$t1 'BEGIN {print b - a}')" \
          'BEGIN {printf "%.1f %.0f\n", (f1 - f0) / t, (b1 - b0) * 8 / 1000 / t}')
        ups=$fps
        ccpu="$(pct $c0 $c1)%"
      else
        wait $CL_PID
        read -r ups kbps fps <"$W/rfb.out" || { ups=-; fps=-; kbps=-; echo "$peer $scene: $(tail -n 2 "$W/rfb.err")"; }
        ccpu=-
      fi
      kill $SCENE_PID; wait $SCENE_PID 2>/dev/null
      kill -0 $PEER_PID 2>/dev/null || fail "$peer died during $scene"
      FPS[$peer $scene]=$fps; KBPS[$peer $scene]=$kbps; CPU[$peer $scene]=$(pct $s0 $s1)
      printf '%-7s %-11s %7s %9s %8s%% %11s %9s\n' $peer $scene "$fps" "$kbps" "${CPU[$peer $scene]}" "$ccpu" "$ups"
    done
    if [ $peer != x264 ]; then
      # Click-to-screen on the still scene with the same target: the probe
      # clicks its middle and watches a pixel near its corner, away from the
      # pointer.
      bash "$SCENES" "$HD" still >"$W/scene.out" 2>&1 &
      SCENE_PID=$!
      sleep 2
      DISPLAY=$HD "$B/bench/system/omb_click_target" 1500 120 240 160 >"$W/target.out" 2>&1 &
      TARGET_PID=$!; pids+=($TARGET_PID)
      sleep 1
      if line=$(timeout 120 "$B/bench/system/omb_rfb_probe" -port $port -click 1620,200 -watch 1510,130 \
                  -clicks 20 2>>"$W/rfb.err"); then
        echo "$peer $line"
        CLICK[$peer]=$(sed -n 's/.* median=\([0-9.]*\)ms.*/\1/p' <<<"$line")
      else
        echo "$peer click-to-screen failed: $line $(tail -n 3 "$W/rfb.err")"
      fi
      kill $SCENE_PID $TARGET_PID; wait $SCENE_PID $TARGET_PID 2>/dev/null
    fi
    kill $PEER_PID ${DEC_PID:-}; wait $PEER_PID ${DEC_PID:-} 2>/dev/null
    DEC_PID=
    sleep 1
  done
}

# Each of our figures over the same figure of each peer.
compare() {
  local mode peer scene
  echo "ours / peer (fps and kbit/s at the viewer, CPU of the serving side with its children):"
  printf '%-7s %-7s %-11s %7s %8s %7s\n' ours peer scene fps kbit/s cpu
  for mode in direct relay relay-jpeg; do
    [ -n "${FPS[$mode still]:-}${FPS[$mode typing]:-}" ] || continue
    for peer in x0vnc x11vnc x264; do
      for scene in ${OMB_SCENE_LIST-still typing video fullscreen}; do
        [ -n "${FPS[$peer $scene]:-}" ] || continue
        awk -v m=$mode -v p=$peer -v s=$scene \
          -v f="${FPS[$mode $scene]:-}" -v pf="${FPS[$peer $scene]}" \
          -v k="${KBPS[$mode $scene]:-}" -v pk="${KBPS[$peer $scene]}" \
          -v c="${CPU[$mode $scene]:-}" -v pc="${CPU[$peer $scene]}" '
          function r(a, b) { return (a ~ /^[0-9.]+$/ && b ~ /^[0-9.]+$/ && b + 0 > 0) ? sprintf("%.2fx", a / b) : "-" }
          BEGIN { printf "%-7s %-7s %-11s %7s %8s %7s\n", m, p, s, r(f, pf), r(k, pk), r(c, pc) }'
      done
    done
  done
  for mode in "direct auto" "direct jpeg" "relay auto" "relay jpeg" "relay-jpeg jpeg"; do
    [ -n "${CLICK[$mode]:-}" ] || continue
    for peer in x0vnc x11vnc; do
      [ -n "${CLICK[$peer]:-}" ] || continue
      awk -v m="$mode" -v p=$peer -v a="${CLICK[$mode]}" -v b="${CLICK[$peer]}" \
        'BEGIN {printf "click-to-screen median %s %.1f ms / %s %.1f ms = %.2fx\n", m, a, p, b, a / b}'
    done
  done
}

# Click-to-photon against its goals: median H.264 <= 35 ms and JPEG <= 20 ms
# over the direct link, relay <= 1.2x direct, p90 <= 1.5x the median.
click_goals() {
  local key direct
  for key in "direct auto" "direct jpeg" "relay auto" "relay jpeg" "relay-jpeg jpeg"; do
    [ -n "${CLICK[$key]:-}" ] || continue
    direct=; [[ $key = relay* ]] && direct=${CLICK[direct ${key##* }]:-}
    awk -v k="$key" -v m="${CLICK[$key]}" -v p="${P90[$key]:-0}" -v d="$direct" '
      function ok(c) { return c ? "met" : "NOT met" }
      BEGIN {
        line = sprintf("goal %-16s median %.1f ms", k, m)
        if (k == "direct auto") line = line sprintf(" (<= 35: %s)", ok(m <= 35))
        if (k == "direct jpeg") line = line sprintf(" (<= 20: %s)", ok(m <= 20))
        if (d != "") line = line sprintf(", %.2fx direct (<= 1.2: %s)", m / d, ok(m <= 1.2 * d))
        printf "%s, p90 %.2fx median (<= 1.5: %s)\n", line, p / m, ok(p <= 1.5 * m)
      }'
  done
}

# Figures by "mode scene" for the comparison at the end; host CPU includes
# the host's encoder children.
declare -A FPS KBPS CPU CLICK P90
peer_ran=

for mode in ${MODES:-direct relay peers}; do
  if [ $mode = peers ]; then
    run_peers
    peer_ran=1
    continue
  fi
  M=$W/$mode; mkdir -p "$M/Ombervale" "$M/v/Ombervale"
  vserver=http://127.0.0.1:8090
  relayed=; [[ $mode = relay* ]] && relayed=1
  # relay-jpeg: relay mode with a viewer that cannot decode H.264 (no FFmpeg
  # on its path), so the host streams JPEG tiles.
  vpath=$PATH; [ $mode = relay-jpeg ] && vpath=/nonexistent
  if [ -n "$relayed" ]; then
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
  [ -n "$relayed" ] && { wait_for "$HLOG" 30 "已连接信令服务器 $vserver" || fail "host did not reach the relay"; }
  CODE=$(python3 -c "import json,sys;print(json.load(open(sys.argv[1]))['device_id'])" "$M/Ombervale/config.json")

  DISPLAY=$VD APPDATA=$M/v XDG_RUNTIME_DIR=$M/v HOME=$M/v QT_QPA_PLATFORM=xcb PATH=$vpath \
    "$B/viewer/viewer" -connect "$CODE" >"$W/viewer-$mode.out" 2>&1 &
  VIEWER_PID=$!; pids+=($VIEWER_PID)
  VLOG=$M/v/Ombervale/viewer.log
  want="直连=true"; [ -n "$relayed" ] && want="中转=true"
  wait_for "$VLOG" 60 "$want" || fail "no $mode session"

  for scene in ${OMB_SCENE_LIST-still typing video fullscreen}; do
    bash "$SCENES" "$HD" $scene >"$W/scene.out" 2>&1 &
    SCENE_PID=$!
    sleep 3
    lines=$(grep -c "链路：" "$VLOG")
    h0=$(tree_ticks $HOST_PID); v0=$(ticks $VIEWER_PID)
    sleep "$SECS"
    h1=$(tree_ticks $HOST_PID); v1=$(ticks $VIEWER_PID)
    kill $SCENE_PID; wait $SCENE_PID 2>/dev/null
    kill -0 $VIEWER_PID 2>/dev/null || fail "viewer died during $scene"
    # The viewer logs its displayed frame rate and bit rate every 5 s.
    read -r fps kbps < <(grep "链路：" "$VLOG" | tail -n +$((lines + 1)) |
      sed -n 's/.*fps=\([0-9.]*\) \([0-9.]*\)kbps.*/\1 \2/p' |
      awk '{f += $1; k += $2; n++} END {if (n) printf "%.1f %.0f\n", f / n, k / n; else print "- -"}')
    [ $scene = video ] && video_fps=$fps
    FPS[$mode $scene]=$fps; KBPS[$mode $scene]=$kbps; CPU[$mode $scene]=$(pct $h0 $h1)
    printf '%-7s %-11s %7s %9s %8s%% %10s%%\n' $mode $scene "$fps" "$kbps" \
      "${CPU[$mode $scene]}" "$(pct $v0 $v1)"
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

  if [ $mode = relay-jpeg ]; then
    # Where typing's bytes go with JPEG and PNG tiles: framing, PNG chunks,
    # palettes and compressed pixels, counted by the probe.
    bash "$SCENES" "$HD" typing >"$W/scene.out" 2>&1 &
    SCENE_PID=$!
    sleep 2
    if line=$(APPDATA=$M/v XDG_RUNTIME_DIR=$M/v HOME=$M/v timeout 120 "$B/bench/system/omb_system_probe" \
      -connect "$CODE" -server "$vserver" -watch "$SECS" -codec jpeg 2>>"$W/probe.out"); then
      echo "$mode typing $line"
    else
      echo "$mode typing byte split failed: $line $(tail -n 3 "$W/probe.out")"
    fi
    kill $SCENE_PID; wait $SCENE_PID 2>/dev/null
    sleep 1
  fi

  # Click-to-photon on the still scene with a target that flips colour.
  bash "$SCENES" "$HD" still >"$W/scene.out" 2>&1 &
  SCENE_PID=$!
  sleep 2
  DISPLAY=$HD "$B/bench/system/omb_click_target" 1500 120 240 160 >"$W/target.out" 2>&1 &
  TARGET_PID=$!; pids+=($TARGET_PID)
  codecs="auto jpeg"; [ $mode = relay-jpeg ] && codecs=jpeg
  for codec in $codecs; do
    if line=$(APPDATA=$M/v XDG_RUNTIME_DIR=$M/v HOME=$M/v timeout 120 "$B/bench/system/omb_system_probe" \
      -connect "$CODE" -server "$vserver" -target 1620,200 -clicks 20 -codec $codec 2>>"$W/probe.out"); then
      echo "$mode $line"
      CLICK[$mode $codec]=$(sed -n 's/.* median=\([0-9.]*\)ms.*/\1/p' <<<"$line")
      P90[$mode $codec]=$(sed -n 's/.* p90=\([0-9.]*\)ms.*/\1/p' <<<"$line")
    else
      echo "$mode click-to-photon ($codec) failed: $line $(tail -n 3 "$W/probe.out")"
    fi
    sleep 1
  done
  kill $SCENE_PID $TARGET_PID; wait $SCENE_PID $TARGET_PID 2>/dev/null
  kill $HOST_PID; wait $HOST_PID 2>/dev/null
  nft delete table inet omb_block 2>/dev/null
done
[ -n "$peer_ran" ] && compare
click_goals

