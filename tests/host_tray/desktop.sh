#!/usr/bin/env bash
# The host's tray icon and panel on a real X display (Xvfb), with trayer as
# the XEmbed tray.   desktop.sh <scenario> <host>
# Each scenario runs in a network namespace of its own with only loopback.
set -uo pipefail
scenario=$1; HOST=$2
if [ -z "${OMB_TRAY_NS:-}" ]; then
  exec env OMB_TRAY_NS=1 unshare -n bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi

W=$(mktemp -d /tmp/omb-tray-XXXXXX)
pids=()
source "$(dirname "$0")/../support/programs.sh"
trap stop_all EXIT
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
LOG=$W/host/Ombervale/host-s5.log

fail() {
  echo "FAIL: $*"
  for f in "$LOG" "$W"/*.out; do
    [ -f "$f" ] && { echo "--- $f"; tail -n 25 "$f"; }
  done
  exit 1
}

# Runs the host on $D with its own folders; extra arguments go to the host.
host() {
  mkdir -p "$W/host/Ombervale"
  DISPLAY=$D APPDATA=$W/host XDG_RUNTIME_DIR=$W/host HOME=$W/host ZEPHRANE_SESSION_ID=5 \
    LSAN_OPTIONS="suppressions=$(dirname "${BASH_SOURCE[0]}")/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}" "$HOST" "$@"
}

start_host() {
  host "$@" >>"$W/host.out" 2>&1 &
  HOST_PID=$!; pids+=($HOST_PID)
  wait_for "$LOG" 30 "已连接信令服务器" || fail "host did not come online"
  CODE=$(python3 -c "import json,sys;print(json.load(open(sys.argv[1]))['device_id'])" "$W/host/Ombervale/config.json")
}

start_tray() {
  DISPLAY=$D trayer --edge top --align right --widthtype pixel --width 64 --height 32 --SetDockType false \
    >"$W/trayer.out" 2>&1 &
  pids+=($!)
  local i
  for ((i = 0; i < 100; i++)); do
    DISPLAY=$D xdotool search --classname panel >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  fail "trayer did not start"
}

# The visible panel's window id, empty when it is not shown.
panel_id() { DISPLAY=$D xdotool search --onlyvisible --name '^翎澈远程$' 2>/dev/null | head -n 1; }

wait_panel() {  # shown|hidden
  local i id
  for ((i = 0; i < 100; i++)); do
    id=$(panel_id)
    [ "$1" = shown ] && [ -n "$id" ] && return 0
    [ "$1" = hidden ] && [ -z "$id" ] && return 0
    sleep 0.1
  done
  return 1
}

# Panel geometry into PX PY PW PH.
panel_geometry() {
  local id; id=$(panel_id)
  [ -n "$id" ] || fail "no panel window"
  eval "$(DISPLAY=$D xdotool getwindowgeometry --shell "$id")"
  PX=$X; PY=$Y; PW=$WIDTH; PH=$HEIGHT
}

# Clicks the panel at 96-DPI layout point ($1,$2).
click_panel() {
  panel_geometry
  DISPLAY=$D xdotool mousemove $((PX + $1 * PW / 480)) $((PY + $2 * PH / 448)) click 1 || fail "click failed"
}

# "r,g,b" of pixel ($2,$3) of picture $1.
pixel() { convert "$1" -format "%[fx:int(255*p{$2,$3}.r)],%[fx:int(255*p{$2,$3}.g)],%[fx:int(255*p{$2,$3}.b)]" info:; }

expect_pixel() {  # picture x y "r,g,b" what
  local got; got=$(pixel "$1" "$2" "$3")
  [ "$got" = "$4" ] || fail "$5 at $2,$3: got $got, want $4"
}

case "$scenario" in
icon-panel)
  # With a tray: the icon sits in it, and the panel opens at start-up laid
  # out as designed, with the code in its box.
  xvfb D 1280x720x24
  start_tray
  start_host
  wait_for "$LOG" 10 "托盘：通知区域图标已显示" || fail "icon not shown"
  # trayer embeds the icon window of the host's tray icon.
  tree=$(DISPLAY=$D xwininfo -root -tree)
  tray_id=$(DISPLAY=$D xdotool search --classname panel | head -n 1)
  DISPLAY=$D xwininfo -tree -id "$tray_id" | grep -q '"host": ("host" "host")' || fail "no icon in the tray: $tree"
  DISPLAY=$D import -window root "$W/root.png"
  # The blue of the generated icon in the tray's strip (top right).
  convert "$W/root.png" -crop 64x32+1216+0 +repage -fuzz 12% -fill black +opaque '#3B8BFF' -fill white -opaque '#3B8BFF' \
    -format '%[fx:int(mean*w*h)]' info: >"$W/blue.txt"
  [ "$(cat "$W/blue.txt")" -ge 20 ] || fail "the icon is not drawn in the tray ($(cat "$W/blue.txt") blue pixels)"

  wait_panel shown || fail "panel not shown at start-up"
  panel_geometry
  [ "$PW,$PH,$PX,$PY" = "480,448,780,252" ] || fail "panel geometry $PW x $PH at $PX,$PY"
  # The once-a-second refresh turns the dot green after coming online.
  for ((i = 0; i < 50; i++)); do
    DISPLAY=$D import -window "$(panel_id)" "$W/panel.png" || fail "no screenshot"
    [ "$(pixel "$W/panel.png" 34 76)" = "34,197,94" ] && break
    sleep 0.1
  done
  expect_pixel "$W/panel.png" 5 5 "15,22,34" "background"
  expect_pixel "$W/panel.png" 440 186 "22,32,46" "status card"
  expect_pixel "$W/panel.png" 16 120 "34,48,63" "status card border"
  expect_pixel "$W/panel.png" 34 76 "34,197,94" "online dot"
  expect_pixel "$W/panel.png" 440 380 "11,18,32" "log card"
  expect_pixel "$W/panel.png" 20 415 "59,139,255" "copy button"
  expect_pixel "$W/panel.png" 170 415 "27,39,54" "folder button"
  expect_pixel "$W/panel.png" 358 415 "27,39,54" "quit button"
  expect_pixel "$W/panel.png" 300 415 "15,22,34" "gap between the buttons"
  expect_pixel "$W/panel.png" 3 400 "15,22,34" "left of the copy button"
  # The code is drawn inside its box in the primary text colour, and nothing
  # of it spills right of the box.
  ink() {
    convert "$W/panel.png" -crop "$1" +repage -fuzz 10% -fill black +opaque '#E6EDF7' -fill white -opaque '#E6EDF7' \
      -format '%[fx:int(mean*w*h)]' info:
  }
  n=$(ink 338x42+32+110)
  [ "$n" -ge 150 ] || fail "no code drawn in the code box ($n pixels)"
  n=$(ink 70x24+375+128)
  [ "$n" -eq 0 ] || fail "code ink right of the box ($n pixels)"
  [ -n "$(DISPLAY=$D xdotool search --name '^翎澈远程$')" ] || fail "panel title"
  ;;

copy-code)
  # The copy button puts the code on the X clipboard.
  xvfb D 1280x720x24
  start_host
  wait_panel shown || fail "panel not shown without a tray"
  # A click that reaches the panel before it takes input is lost without a
  # trace; click again then (three tries at most).
  for ((try = 0; try < 3; try++)); do
    click_panel 86 415
    for ((i = 0; i < 30; i++)); do
      got=$(DISPLAY=$D timeout 5 xclip -o -selection clipboard 2>/dev/null)
      [ "$got" = "$CODE" ] && break 2
      sleep 0.1
    done
  done
  [ "$got" = "$CODE" ] || fail "clipboard holds '$got', want '$CODE'"
  ;;

second-start)
  # Hidden at start, hidden by its button, raised by a second start each time.
  xvfb D 1280x720x24
  start_host -hidden
  # The UI is up before the host goes online: no panel by now means none.
  [ -z "$(panel_id)" ] || fail "a panel appeared with -hidden"
  host >"$W/second.out" 2>&1; st=$?
  [ "$st" = 0 ] || fail "second start exited $st"
  wait_panel shown || fail "the second start did not raise the panel"
  grep -qF "已唤起它的界面" "$W/host.out" "$LOG" || fail "no wake line"
  click_panel 420 23
  wait_panel hidden || fail "the hide button did not hide the panel"
  host >"$W/third.out" 2>&1 || fail "third start failed"
  wait_panel shown || fail "the third start did not raise the panel"
  kill -0 "$HOST_PID" || fail "the first host died"
  ;;

quit)
  # Quit asks first: "No" keeps the host, "Yes" ends it with status 0.
  xvfb D 1280x720x24
  start_host
  wait_panel shown || fail "panel not shown"
  for answer in Escape Return; do
    click_panel 408 415
    box=
    for ((i = 0; i < 100; i++)); do
      box=$(DISPLAY=$D xdotool search --onlyvisible --name '^退出翎澈远程$' 2>/dev/null | head -n 1)
      [ -n "$box" ] && break
      sleep 0.1
    done
    [ -n "$box" ] || fail "no confirmation"
    DISPLAY=$D xdotool windowfocus --sync "$box" key "$answer" || fail "key failed"
    if [ "$answer" = Escape ]; then
      sleep 0.5
      kill -0 "$HOST_PID" 2>/dev/null || fail "the host ended after No"
      [ -n "$(panel_id)" ] || fail "the panel went away after No"
    fi
  done
  for ((i = 0; i < 100; i++)); do
    kill -0 "$HOST_PID" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$HOST_PID" 2>/dev/null && fail "the host still runs after Yes"
  wait "$HOST_PID"; st=$?
  [ "$st" = 0 ] || fail "the host exited with $st"
  grep -qF "托盘：用户确认退出" "$LOG" || fail "no quit line"
  ;;

menu)
  # The icon's context menu: open the panel, then copy the code.
  xvfb D 1280x720x24
  start_tray
  start_host -hidden
  wait_for "$LOG" 10 "托盘：通知区域图标已显示" || fail "icon not shown"
  tray_id=$(DISPLAY=$D xdotool search --classname panel | head -n 1)
  # The embedded icon window: '0x.. "host": ("host" "host")  22x30+0+0  +1257+1'.
  read -r ix iy < <(DISPLAY=$D xwininfo -tree -id "$tray_id" | awk '/"host": \("host" "host"\)/ {
      split($5, g, "[x+]"); split($6, a, "+"); print a[2] + int(g[1] / 2), a[3] + int(g[2] / 2); exit }')
  [ -n "${iy:-}" ] || fail "no icon window in the tray"
  choose() {  # the n-th menu item
    DISPLAY=$D xdotool mousemove "$ix" "$iy" click 3 || fail "right click failed"
    local i menu=
    for ((i = 0; i < 50; i++)); do
      menu=$(DISPLAY=$D xdotool search --onlyvisible --classname host 2>/dev/null | while read -r w; do
        DISPLAY=$D xwininfo -id "$w" 2>/dev/null | grep -q "Override Redirect State: yes" && echo "$w"; done | head -n 1)
      [ -n "$menu" ] && break
      sleep 0.1
    done
    [ -n "$menu" ] || fail "no menu"
    local keys=() k
    for ((k = 0; k < $1; k++)); do keys+=(Down); done
    DISPLAY=$D xdotool key "${keys[@]}" Return || fail "keys failed"
  }
  # Keys that arrive before the menu holds the keyboard are lost without a
  # trace; then the menu is closed and opened again (three tries at most).
  pick() {  # n check...
    local n=$1 try
    shift
    for ((try = 0; try < 3; try++)); do
      choose "$n"
      "$@" && return 0
      DISPLAY=$D xdotool key Escape || true
    done
    return 1
  }
  code_on_clipboard() {
    local i
    for ((i = 0; i < 30; i++)); do
      got=$(DISPLAY=$D timeout 5 xclip -o -selection clipboard 2>/dev/null)
      [ "$got" = "$CODE" ] && return 0
      sleep 0.1
    done
    return 1
  }
  pick 1 wait_panel shown || fail "打开主界面 did not show the panel"
  pick 2 code_on_clipboard || fail "复制连接码 left '$got' on the clipboard, want '$CODE'"
  ;;

dpi)
  # A 144 DPI screen makes the panel one and a half times as large.
  xvfb D 1920x1080x24
  echo "Xft.dpi: 144" | DISPLAY=$D xrdb -merge || fail "xrdb failed"
  start_host
  wait_panel shown || fail "panel not shown"
  panel_geometry
  [ "$PW,$PH" = "720,672" ] || fail "panel $PW x $PH at 144 DPI"
  grep -qF "托盘：开始初始化 dpi=144 show=true" "$LOG" || fail "dpi not logged"
  # As at 96 DPI, the dot turns green at the first refresh after coming online.
  for ((i = 0; i < 50; i++)); do
    DISPLAY=$D import -window "$(panel_id)" "$W/panel.png" || fail "no screenshot"
    [ "$(pixel "$W/panel.png" 51 114)" = "34,197,94" ] && break
    sleep 0.1
  done
  expect_pixel "$W/panel.png" 30 621 "59,139,255" "copy button"
  expect_pixel "$W/panel.png" 51 114 "34,197,94" "online dot"
  ;;

*) fail "unknown scenario $scenario" ;;
esac
echo "PASS $scenario"
