#!/usr/bin/env bash
# Whole-product scenarios with the real programs: relay, host on a virtual
# display, viewer on a second one driven by its self-test options.
#   system.sh <scenario> <relay> <host> <viewer>
# Each scenario runs in a network namespace of its own with only loopback, so
# fixed ports and firewall rules stay private to it.
set -uo pipefail
scenario=$1; RELAY=$2; HOST=$3; VIEWER=$4
if [ -z "${OMB_SYSTEM_NS:-}" ]; then
  exec env OMB_SYSTEM_NS=1 unshare -n bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi

W=$(mktemp -d /tmp/omb-system-XXXXXX)
pids=()
source "$(dirname "$0")/../support/programs.sh"
trap stop_all EXIT
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}

fail() {
  echo "FAIL: $*"
  # A host that stopped making progress: show where each thread waits.
  if [ -n "${HOST_PID:-}" ] && kill -0 "$HOST_PID" 2>/dev/null; then
    if command -v gdb >/dev/null; then
      echo "--- host threads"
      timeout 60 gdb -p "$HOST_PID" -batch -ex "thread apply all bt 12" 2>/dev/null | grep -E "^Thread|^#" | head -n 300
    fi
  elif [ -n "${HOST_PID:-}" ]; then
    wait "$HOST_PID"
    echo "--- the host exited with status $?"
  fi
  for f in "$W"/host/Ombervale/host*.log "$W"/viewer/Ombervale/viewer.log "$W"/*.out; do
    [ -f "$f" ] && { echo "--- $f"; tail -n 25 "$f"; }
  done
  exit 1
}

# The host's desktop: a picture with sharp edges and colour, and a busy
# terminal so that something changes.
desktop() {
  convert -size 1280x720 gradient:'#1e3c72-#e8a33d' \
    -fill '#d62828' -draw 'rectangle 100,100 400,300' \
    -fill '#ffffff' -draw 'circle 900,360 900,500' \
    -fill '#003049' -draw 'rectangle 600,550 1200,650' "$W/desk.png" || fail "imagemagick missing"
  DISPLAY=$HD display -window root "$W/desk.png" >/dev/null 2>&1 &
  pids+=($!)
  # Ready once the red rectangle is on the screen.
  local i
  for ((i = 0; i < 100; i++)); do
    DISPLAY=$HD import -window root -crop 1x1+200+200 txt:- 2>/dev/null | grep -qF "srgb(214,40,40)" && return 0
    sleep 0.1
  done
  fail "the desktop picture did not appear"
}

start_host() {  # [server]
  mkdir -p "$W/host/Ombervale"
  local cfg=()
  [ -n "${1:-}" ] && cfg+=("\"server\":\"$1\"")
  [ -n "${SHARED:-}" ] && cfg+=("\"shared_dir\":\"$SHARED\"")
  [ ${#cfg[@]} -gt 0 ] && (IFS=,; printf '{%s}\n' "${cfg[*]}") >"$W/host/Ombervale/config.json"
  DISPLAY=$HD APPDATA=$W/host XDG_RUNTIME_DIR=$W/host HOME=$W/host ZEPHRANE_SESSION_ID=5 \
    "$HOST" -hidden >"$W/host.out" 2>&1 &
  HOST_PID=$!; pids+=($HOST_PID)
  wait_for "$W/host/Ombervale/host-s5.log" 60 "识别码" || fail "host did not start"
  CODE=$(python3 -c "import json,sys;print(json.load(open(sys.argv[1]))['device_id'])" "$W/host/Ombervale/config.json")
  HLOG=$W/host/Ombervale/host-s5.log
}

start_viewer() {  # args...
  mkdir -p "$W/viewer/Ombervale"
  [ -n "${VSERVER:-}" ] && printf '{"server":"%s"}\n' "$VSERVER" >"$W/viewer/Ombervale/viewer.json"
  mkdir -p "$W/vhome/Downloads"
  DISPLAY=$VD APPDATA=$W/viewer XDG_RUNTIME_DIR=$W/viewer HOME=$W/vhome QT_QPA_PLATFORM=xcb \
    "$VIEWER" -connect "$CODE" "$@" >"$W/viewer.out" 2>&1 &
  VIEWER_PID=$!; pids+=($VIEWER_PID)
  VLOG=$W/viewer/Ombervale/viewer.log
}

# Mean absolute error of the viewer's snapshot against the host's screen.
compare_snapshot() {
  DISPLAY=$HD import -window root "$W/host-screen.png" || fail "no screenshot of the host"
  local mae
  mae=$(compare -metric MAE "$W/host-screen.png" "$W/snap.png" null: 2>&1 | sed -n 's/.*(\(.*\)).*/\1/p')
  [ -n "$mae" ] || fail "could not compare pictures: $(compare -metric MAE "$W/host-screen.png" "$W/snap.png" null: 2>&1)"
  echo "snapshot mean error: $mae"
  python3 -c "import sys; sys.exit(0 if float(sys.argv[1]) < 0.03 else 1)" "$mae" || fail "snapshot differs from the screen (MAE $mae)"
}

# The snapshot is taken 5 s after the viewer starts; a slow start misses it,
# so the viewer gets a few tries.
snapshot_session() {
  local try
  for try in 1 2 3; do
    rm -f "$W/snap.png"
    start_viewer -snap "$W/snap.png"
    if wait_for "$VLOG" 40 "截图已保存" && [ -s "$W/snap.png" ]; then return 0; fi
    kill "$VIEWER_PID" 2>/dev/null; wait "$VIEWER_PID" 2>/dev/null
    echo "snapshot attempt $try failed"
  done
  fail "the viewer saved no picture"
}

# Clicks the connection-lost card's "重新连接" button: the card is centred in
# the remote view, between the 46 px toolbar and the 26 px status bar.
click_reconnect() {
  local wid geo x y w h
  wid=$(DISPLAY=$VD xdotool search --name "翎澈远程" 2>/dev/null | head -n 1)
  [ -n "$wid" ] || fail "no viewer window"
  geo=$(DISPLAY=$VD xdotool getwindowgeometry --shell "$wid") || fail "no viewer geometry"
  x=$(sed -n 's/^X=//p' <<<"$geo"); y=$(sed -n 's/^Y=//p' <<<"$geo")
  w=$(sed -n 's/^WIDTH=//p' <<<"$geo"); h=$(sed -n 's/^HEIGHT=//p' <<<"$geo")
  local top=$((46 + (h - 72 - 140) / 2))
  DISPLAY=$VD xdotool mousemove $((x + w / 2)) $((y + top + 109)) click 1 || fail "xdotool click failed"
}

# The viewer's window: its id in VWID and its geometry in VX VY VW VH.
viewer_window() {
  local geo
  VWID=$(DISPLAY=$VD xdotool search --name "翎澈远程" 2>/dev/null | head -n 1)
  [ -n "$VWID" ] || fail "no viewer window"
  geo=$(DISPLAY=$VD xdotool getwindowgeometry --shell "$VWID") || fail "no viewer geometry"
  VX=$(sed -n 's/^X=//p' <<<"$geo"); VY=$(sed -n 's/^Y=//p' <<<"$geo")
  VW=$(sed -n 's/^WIDTH=//p' <<<"$geo"); VH=$(sed -n 's/^HEIGHT=//p' <<<"$geo")
}

# Clicks the viewer's window $1 px left of its right edge and $2 px below its top.
click_from_right() {
  viewer_window
  DISPLAY=$VD xdotool mousemove $((VX + VW - $1)) $((VY + $2)) click 1 || fail "xdotool click failed"
}

# Starts a relay on 127.0.0.2:18090 (127.0.0.1 would mean "embedded") with
# the extra flags given, logging to $W/$RELAY_OUT (relay.out); its pid in
# RELAY_PID.
start_relay() {
  "$RELAY" -addr 127.0.0.2:18090 "$@" >"$W/${RELAY_OUT:-relay.out}" 2>&1 &
  RELAY_PID=$!; pids+=($RELAY_PID)
}

# Waits up to 30 s for a line of file $1 that matches the extended pattern
# $2 and also $3.
wait_lines() {
  local i
  for ((i = 0; i < 300; i++)); do
    grep -E -- "$2" "$1" 2>/dev/null | grep -qE -- "$3" && return 0
    sleep 0.1
  done
  return 1
}

# Waits up to 15 s for the clipboard of display $1 to hold the text $2.
clipboard_becomes() {
  local i
  for ((i = 0; i < 150; i++)); do
    [ "$(DISPLAY=$1 timeout 2 xclip -o -selection clipboard 2>/dev/null)" = "$2" ] && return 0
    sleep 0.1
  done
  return 1
}

case $scenario in
lan-snapshot)
  # No relay: the viewer finds the host's own signaling service on the LAN.
  xvfb HD 1280x720x24; xvfb VD 1280x800x24; desktop
  start_host
  snapshot_session
  grep -qF "局域网发现被控端" "$VLOG" || fail "no LAN discovery"
  grep -qF "直连已建立" "$HLOG" || fail "no direct link"
  compare_snapshot
  ;;
mouse)
  xvfb HD 1280x720x24; xvfb VD 1280x800x24; desktop
  DISPLAY=$HD xev -root -event button >"$W/xev.out" 2>&1 &
  pids+=($!)
  start_host
  start_viewer -mouse 300,200
  wait_for "$W/xev.out" 60 "ButtonPress" || fail "no click reached the host"
  grep -A3 ButtonPress "$W/xev.out" | grep -qF "root:(300,200)" || fail "click at the wrong place: $(grep -A3 ButtonPress "$W/xev.out")"
  wait_for "$W/xev.out" 10 "ButtonRelease" || fail "button left down"
  ;;
files)
  # 50 MB each way at once over the peer link, byte for byte, while the
  # picture keeps streaming. (Relay mode carries files in relay-nodes.)
  xvfb HD 1280x720x24; xvfb VD 1280x800x24; desktop
  DISPLAY=$HD xterm -geometry 80x20+40+40 -e top -d 0.5 >/dev/null 2>&1 &
  pids+=($!)
  SHARED=$W/shared; mkdir -p "$SHARED"
  head -c 50000000 /dev/urandom >"$SHARED/dl.bin"
  head -c 50000000 /dev/urandom >"$W/up.bin"
  SHARED=$SHARED start_host
  start_viewer -upload "$W/up.bin" -download "$SHARED/dl.bin" -ls "$SHARED"
  wait_for "$HLOG" 180 "文件接收完成" || fail "upload did not arrive"
  wait_for "$VLOG" 180 "下载完成" || fail "download did not finish"
  cmp "$W/up.bin" "$SHARED/up.bin" || fail "uploaded file differs"
  cmp "$SHARED/dl.bin" "$W/vhome/Downloads/翎澈下载/dl.bin" || fail "downloaded file differs"
  grep -qF "自测上传: $W/up.bin" "$VLOG" || fail "no upload self-test line"
  grep -qF "自测下载: $SHARED/dl.bin" "$VLOG" || fail "no download self-test line"
  # The viewer's link lines during the transfer show pictures arriving.
  sed -n '/自测上传/,/下载完成/p' "$VLOG" | grep -F "链路：" | grep -qE "fps=[1-9]" ||
    fail "the picture stopped during the transfer: $(sed -n '/自测上传/,/下载完成/p' "$VLOG" | grep -F "链路：")"
  ;;
relay-restart)
  # Through a relay on another loopback address (127.0.0.1 means "embedded").
  xvfb HD 1280x720x24; xvfb VD 1280x800x24; desktop
  start_relay
  start_host http://127.0.0.2:18090
  wait_for "$HLOG" 30 "已连接信令服务器 http://127.0.0.2:18090" || fail "host did not register with the relay"
  curl -s http://127.0.0.2:18090/healthz | grep -q '"hosts":1' || fail "relay does not count the host: $(curl -s http://127.0.0.2:18090/healthz)"
  VSERVER=http://127.0.0.2:18090 snapshot_session
  compare_snapshot
  # The relay goes away and comes back: the host registers again and the
  # viewer shows the loss.
  kill -9 "$RELAY_PID"
  RELAY_OUT=relay2.out start_relay
  for ((i = 0; i < 300; i++)); do
    [ "$(grep -cF "已连接信令服务器 http://127.0.0.2:18090" "$HLOG")" -ge 2 ] && break
    sleep 0.1
  done
  [ "$(grep -cF "已连接信令服务器 http://127.0.0.2:18090" "$HLOG")" -ge 2 ] || fail "host did not reconnect"
  curl -s http://127.0.0.2:18090/healthz | grep -q '"hosts":1' || fail "restarted relay does not count the host"
  kill -0 "$VIEWER_PID" || fail "viewer died with the relay"
  ;;
host-restart)
  # The host dies under a live session and comes back with the same code (a
  # fixed code, as an unattended host is set up): the viewer keeps the remote
  # view under the connection-lost card, and its "重新连接" button starts a
  # new session with the new host process.
  xvfb HD 1280x720x24; xvfb VD 1280x800x24; desktop
  mkdir -p "$W/host/Ombervale"
  printf '{"device_id":"Fx7Kq2Lm9P","fixed_code":true}\n' >"$W/host/Ombervale/config.json"
  start_host
  [ "$CODE" = Fx7Kq2Lm9P ] || fail "the fixed code was not kept: $CODE"
  start_viewer
  wait_for "$HLOG" 60 "直连已建立" || fail "no first session"
  sleep 1
  kill -9 "$HOST_PID"
  wait "$HOST_PID" 2>/dev/null
  wait_for "$VLOG" 30 "信令断开" || fail "the viewer did not notice the host going away"
  kill -0 "$VIEWER_PID" || fail "viewer died with the host"
  mv "$HLOG" "$W/host-first.log"
  start_host
  [ "$CODE" = Fx7Kq2Lm9P ] || fail "the restarted host changed its code: $CODE"
  wait_for "$HLOG" 30 "内置信令：被控端已注册" || fail "the new host did not register"
  # A click that comes before the host answers LAN discovery leaves the card
  # up with the reason; the user clicks again.
  for try in 1 2 3; do
    sleep 1
    click_reconnect
    wait_for "$HLOG" 20 "直连已建立" && break
  done
  grep -qF "直连已建立" "$HLOG" || fail "no session after 重新连接"
  [ "$(grep -cF "已找到被控端" "$VLOG")" -ge 2 ] || fail "the viewer did not find the host again"
  ;;
clipboard)
  # Through the relay: the viewer's clipboard text reaches the host's
  # desktop on connect, then a copy on the host's desktop reaches the
  # viewer's, and neither is sent back.
  xvfb HD 1280x720x24; xvfb VD 1280x800x24; desktop
  start_relay
  printf '来自控制端 viewer' | DISPLAY=$VD xclip -quiet -selection clipboard -i >/dev/null 2>&1 &
  pids+=($!)
  start_host http://127.0.0.2:18090
  VSERVER=http://127.0.0.2:18090 start_viewer
  wait_for "$HLOG" 60 "直连已建立" || fail "no session"
  clipboard_becomes "$HD" "来自控制端 viewer" || fail "the viewer's text did not reach the host's clipboard"
  printf '来自被控端 host' | DISPLAY=$HD xclip -quiet -selection clipboard -i >/dev/null 2>&1 &
  pids+=($!)
  clipboard_becomes "$VD" "来自被控端 host" || fail "the host's text did not reach the viewer's clipboard"
  # The viewer's own copy of the host's text is not sent back: the host's
  # clipboard still holds what was copied there.
  sleep 1.5
  [ "$(DISPLAY=$HD timeout 2 xclip -o -selection clipboard 2>/dev/null)" = "来自被控端 host" ] ||
    fail "the host's clipboard changed after its copy"

  # A picture copied on the viewer's desktop (window focused) goes up into
  # the shared folder and onto the host's clipboard, pixel for pixel.
  convert -size 64x48 gradient:'#ff0000-#0000ff' -fill '#00ff00' -draw 'rectangle 8,8 24,24' -depth 8 "PNG24:$W/pic.png"
  viewer_window
  DISPLAY=$VD xdotool windowfocus --sync "$VWID" || fail "could not focus the viewer"
  DISPLAY=$VD xclip -quiet -selection clipboard -t image/png -i "$W/pic.png" >/dev/null 2>&1 &
  pids+=($!)
  for ((i = 0; i < 150; i++)); do
    DISPLAY=$HD timeout 2 xclip -o -selection clipboard -t TARGETS 2>/dev/null | grep -qx "image/png" && break
    sleep 0.1
  done
  DISPLAY=$HD timeout 5 xclip -o -selection clipboard -t image/png >"$W/host-pic.png" 2>/dev/null ||
    fail "no picture on the host's clipboard"
  [ "$(compare -metric AE "$W/pic.png" "$W/host-pic.png" null: 2>&1)" = "0" ] ||
    fail "the host's clipboard picture differs: $(compare -metric AE "$W/pic.png" "$W/host-pic.png" null: 2>&1)"
  grep -qF "剪贴板图片已发送到远端" "$VLOG" || fail "the viewer did not log the picture"
  find "$W/host" -name '剪贴板图片*.png' | grep -q . || fail "the picture is not in the shared folder"

  # A picture copied on the host's desktop lands on the viewer's clipboard.
  convert -size 40x30 gradient:'#00ffff-#ff00ff' -depth 8 "PNG24:$W/pic2.png"
  DISPLAY=$HD xclip -quiet -selection clipboard -t image/png -i "$W/pic2.png" >/dev/null 2>&1 &
  pids+=($!)
  wait_for "$VLOG" 15 "已取回远端剪贴板图片" || fail "the host's picture did not reach the viewer"
  for ((i = 0; i < 50; i++)); do
    DISPLAY=$VD timeout 2 xclip -o -selection clipboard -t image/png >"$W/viewer-pic.png" 2>/dev/null &&
      [ "$(compare -metric AE "$W/pic2.png" "$W/viewer-pic.png" null: 2>&1)" = "0" ] && break
    sleep 0.1
  done
  [ "$(compare -metric AE "$W/pic2.png" "$W/viewer-pic.png" null: 2>&1)" = "0" ] ||
    fail "the viewer's clipboard picture differs from the host's"
  # Not sent back: the host's clipboard still has the picture copied there.
  sleep 1.5
  DISPLAY=$HD timeout 2 xclip -o -selection clipboard -t image/png >"$W/host-pic2.png" 2>/dev/null
  cmp -s "$W/pic2.png" "$W/host-pic2.png" || fail "the host's clipboard changed after its picture"

  # A file copied on the host's desktop shows in the viewer's file panel as
  # the clipboard group; its one button brings the file to Downloads.
  mkdir -p "$W/hostfiles"
  printf 'copied on the host\n' >"$W/hostfiles/my report.txt"
  printf 'file://%s/hostfiles/my%%20report.txt\r\n' "$W" |
    DISPLAY=$HD xclip -quiet -selection clipboard -t text/uri-list -i >/dev/null 2>&1 &
  pids+=($!)
  wait_for "$HLOG" 15 "剪贴板: 检测到 1 个文件" || fail "the host did not see the copied file"
  sleep 0.5
  click_from_right 118 23  # 远端文件
  sleep 1
  click_from_right 52 165  # the clipboard group's 全部下载
  for ((i = 0; i < 150; i++)); do
    [ -f "$W/vhome/Downloads/翎澈下载/my report.txt" ] && cmp -s "$W/hostfiles/my report.txt" "$W/vhome/Downloads/翎澈下载/my report.txt" && break
    sleep 0.1
  done
  cmp -s "$W/hostfiles/my report.txt" "$W/vhome/Downloads/翎澈下载/my report.txt" ||
    fail "the host's clipboard file did not arrive: $(ls -R "$W/vhome/Downloads")"
  grep -qF "下载剪贴板文件: 1 个" "$VLOG" || fail "the viewer did not log the clipboard download"
  ;;
relay-mode)
  # Only signaling may pass: every other TCP and UDP packet on loopback is
  # dropped, so the viewer falls back to media through the relay.
  xvfb HD 1280x720x24; xvfb VD 1280x800x24; desktop
  DISPLAY=$HD xterm -geometry 80x20+40+40 -e top >/dev/null 2>&1 &
  pids+=($!)
  start_relay
  block_all_but_signaling
  start_host http://127.0.0.2:18090
  VSERVER=http://127.0.0.2:18090 start_viewer
  wait_for "$HLOG" 60 "服务端已放行备用通道" || fail "relay mode did not start"
  wait_lines "$VLOG" "中转=true" " [1-9][0-9]*kbps" || fail "no picture through the relay"
  grep -qF "直连已建立" "$HLOG" && fail "a direct link got through the block"
  ;;
relay-nodes)
  # Two relay nodes sharing a Redis directory: the host registers on one,
  # the viewer joins on the other, and with only signaling let through the
  # picture and input cross the nodes in relay mode. The host's node dies:
  # the viewer is told the other side is gone.
  command -v redis-server >/dev/null || fail "redis-server is not installed (scripts/install-deps.sh)"
  xvfb HD 1280x720x24; xvfb VD 1280x800x24; desktop
  DISPLAY=$HD xterm -geometry 80x20+40+40 -e top >/dev/null 2>&1 &
  pids+=($!)
  redis-server --port 0 --unixsocket "$W/redis.sock" --save "" --appendonly no >"$W/redis.out" 2>&1 &
  pids+=($!)
  for ((i = 0; i < 100; i++)); do [ -S "$W/redis.sock" ] && break; sleep 0.1; done
  [ -S "$W/redis.sock" ] || fail "redis-server did not start: $(tail -n 5 "$W/redis.out")"
  RELAY_OUT=relay-a.out start_relay -redis "unix:$W/redis.sock"
  NODE_A=$RELAY_PID
  "$RELAY" -addr 127.0.0.4:18090 -redis "unix:$W/redis.sock" >"$W/relay-b.out" 2>&1 &
  pids+=($!)
  block_all_but_signaling
  SHARED=$W/shared; mkdir -p "$SHARED"
  head -c 3000000 /dev/urandom >"$SHARED/dl.bin"
  head -c 3000000 /dev/urandom >"$W/up.bin"
  SHARED=$SHARED start_host http://127.0.0.2:18090
  VSERVER=http://127.0.0.4:18090 start_viewer -upload "$W/up.bin" -download "$SHARED/dl.bin"
  wait_for "$HLOG" 60 "服务端已放行备用通道" || fail "relay mode did not start across the nodes"
  wait_lines "$VLOG" "中转=true" " [1-9][0-9]*kbps" || fail "no picture across the nodes"
  # A file each way, byte for byte.
  wait_for "$HLOG" 120 "文件接收完成" || fail "upload did not arrive across the nodes"
  wait_for "$VLOG" 120 "下载完成" || fail "download did not finish across the nodes"
  cmp "$W/up.bin" "$SHARED/up.bin" || fail "uploaded file differs"
  cmp "$SHARED/dl.bin" "$W/vhome/Downloads/翎澈下载/dl.bin" || fail "downloaded file differs"
  viewer_window
  DISPLAY=$VD xdotool mousemove $((VX + 300)) $((VY + 300)) click 1 || fail "xdotool click failed"
  wait_for "$VLOG" 15 "input.ack" || fail "no input acknowledged across the nodes"
  kill -9 "$NODE_A"
  wait_for "$VLOG" 30 "错误：对方已断开连接" || fail "the viewer was not told the host's node died"
  kill -0 "$VIEWER_PID" || fail "viewer died with the host's node"
  ;;
relay-turn)
  # No direct path, but the relay hands out TURN credentials: the peer link
  # comes up through the TURN server and relay mode is never asked for.
  xvfb HD 1280x720x24; xvfb VD 1280x800x24; desktop
  start_turn "turn-test-secret"
  start_relay -turn turn:127.0.0.3:3478 -turn-secret turn-test-secret
  block_all_but_signaling_and_turn
  start_host http://127.0.0.2:18090
  VSERVER=http://127.0.0.2:18090 start_viewer
  wait_for "$HLOG" 60 "直连已建立" || fail "no peer link through TURN"
  # Pictures arrive over the link (the offer waits for the relay candidate,
  # so a fixed-time snapshot would race the link).
  wait_lines "$VLOG" "直连=true 中转=false" "fps=[1-9][0-9]* [1-9][0-9]*kbps" ||
    fail "no picture over the link: $(grep -F "链路：" "$VLOG" | tail -n 3)"
  grep -qF "信令服务器提供 TURN 中继 \"turn:127.0.0.3:3478\"" "$HLOG" || fail "the host got no TURN server"
  grep -qF "信令服务器提供 TURN 中继 \"turn:127.0.0.3:3478\"" "$VLOG" || fail "the viewer got no TURN server"
  wait_for "$HLOG" 30 "ICE 收集完成" || fail "the host did not finish gathering"
  grep -E "ICE 收集完成 .* relay=[1-9]" "$HLOG" >/dev/null || fail "the host gathered no relay candidate: $(grep -F "ICE 收集完成" "$HLOG")"
  grep -qF "ALLOCATE processed, success" "$W/turn.out" || fail "coturn made no allocation: $(tail -n 5 "$W/turn.out")"
  grep -E "(CHANNEL_BIND|CREATE_PERMISSION) processed, success" "$W/turn.out" >/dev/null || fail "coturn relayed to no peer"
  grep -qF "服务端已放行备用通道" "$HLOG" && fail "relay mode was used"
  grep -qF "turn-test-secret" "$W/relay.out" "$HLOG" "$VLOG" && fail "the TURN secret was logged"
  ;;
*)
  echo "unknown scenario $scenario"; exit 2 ;;
esac
echo "PASS: $scenario"
