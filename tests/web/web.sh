#!/usr/bin/env bash
# The web viewer against the real programs: the relay serves the page, a
# host on a virtual display answers, headless Chromium is the user.
#   web.sh <relay> <host> <node> <node_modules>
# Runs in a network namespace of its own with only loopback.
set -uo pipefail
RELAY=$1; HOST=$2; NODE=$3; MODULES=$4
CHROMIUM=/usr/bin/chromium
if [ -z "${OMB_WEB_NS:-}" ]; then
  exec env OMB_WEB_NS=1 unshare -n bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
HERE=$(cd "$(dirname "$0")" && pwd)
W=$(mktemp -d /tmp/omb-web-XXXXXX)
pids=()
source "$HERE/../support/programs.sh"
trap stop_all EXIT
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}

fail() {
  echo "FAIL: $*"
  for f in "$W"/host/Ombervale/host*.log "$W"/*.out "$W"/*.err; do
    [ -f "$f" ] && { echo "--- $f"; tail -n 30 "$f"; }
  done
  exit 1
}
skip() {
  echo "SKIP: $*"
  exit 77
}

[ -x "$CHROMIUM" ] || skip "chromium missing (scripts/install-deps.sh)"
[ -f "$MODULES/playwright-core/package.json" ] || skip "playwright-core missing under $MODULES (re-run the CMake configure with network access)"
for t in xdotool import compare xterm xev; do command -v $t >/dev/null || skip "$t missing (scripts/install-deps.sh)"; done

# A desktop with sharp edges and colour, and a terminal that writes what is
# typed into it to a file.
xvfb HD 1280x720x24
convert -size 1280x720 gradient:'#1e3c72-#e8a33d' \
  -fill '#d62828' -draw 'rectangle 100,100 400,300' \
  -fill '#ffffff' -draw 'circle 600,450 600,560' \
  -fill '#003049' -draw 'rectangle 200,600 1200,680' "$W/desk.png" || fail "imagemagick missing"
DISPLAY=$HD display -window root "$W/desk.png" >/dev/null 2>&1 &
pids+=($!)
DISPLAY=$HD xterm -geometry 40x6+820+60 -e sh -c "stty -echo; cat > '$W/typed.txt'" >/dev/null 2>&1 &
pids+=($!)
for ((i = 0; i < 100; i++)); do
  DISPLAY=$HD import -window root -crop 1x1+200+200 txt:- 2>/dev/null | grep -qF "srgb(214,40,40)" && break
  sleep 0.1
done

DISPLAY=$HD xev -root -event button >"$W/xev.out" 2>&1 &
pids+=($!)
"$RELAY" -addr 127.0.0.2:18090 >"$W/relay.out" 2>&1 &
pids+=($!)
SHARED=$W/shared
mkdir -p "$W/host/Ombervale" "$SHARED"
printf '{"server":"http://127.0.0.2:18090","shared_dir":"%s"}\n' "$SHARED" >"$W/host/Ombervale/config.json"
head -c 300000 /dev/urandom >"$SHARED/dl.bin"
head -c 700001 /dev/urandom >"$W/up.bin"
DISPLAY=$HD APPDATA=$W/host XDG_RUNTIME_DIR=$W/host HOME=$W/host ZEPHRANE_SESSION_ID=5 \
  "$HOST" -hidden >"$W/host.out" 2>&1 &
pids+=($!)
HLOG=$W/host/Ombervale/host-s5.log
wait_for "$HLOG" 60 "已连接信令服务器 http://127.0.0.2:18090" || fail "host did not register with the relay"
CODE=$(python3 -c "import json,sys;print(json.load(open(sys.argv[1]))['device_id'])" "$W/host/Ombervale/config.json")

# drive <scenario,...>: runs the browser; each scenario leaves $W/<scenario>.json.
drive() {
  local opts s rc
  opts=$(python3 -c 'import json,sys; a=sys.argv; print(json.dumps({"url":"http://127.0.0.2:18090/",
    "urls":{"lan":"http://web.test:18090/","tls":"https://127.0.0.2:18443/"},"dir":a[3],"code":a[1],"display":a[2],
    "term":[900,90],"typedFile":a[3]+"/typed.txt","upload":a[3]+"/up.bin",
    "sharedDir":a[4],"download":a[4]+"/dl.bin","downloadTo":a[3]+"/dl-got.bin"}))' "$CODE" "$HD" "$W" "$SHARED")
  timeout 180 "$NODE" "$HERE/drive.js" "$MODULES" "$CHROMIUM" "$1" "$opts" 2>"$W/drive.err"
  rc=$?
  for s in ${1//,/ }; do echo "--- $s: $(head -c 3000 "$W/$s.json" 2>/dev/null)"; done
  [ $rc -eq 0 ] || fail "the $1 scenarios failed (exit $rc)"
}
field() {  # field <scenario> <python expression on r>
  python3 -c "import json,sys; r=json.load(open(sys.argv[1])); print($2)" "$W/$1.json"
}
# Mean absolute error of the page's canvas against the host's screen.
check_picture() {  # <scenario> <limit>
  local mae
  mae=$(compare -metric MAE "$W/$1-host.png" "$W/$1.png" null: 2>&1 | sed -n 's/.*(\(.*\)).*/\1/p')
  [ -n "$mae" ] || fail "$1: could not compare pictures: $(compare -metric MAE "$W/$1-host.png" "$W/$1.png" null: 2>&1)"
  echo "$1: canvas mean error $mae"
  python3 -c "import sys; sys.exit(0 if float(sys.argv[1]) < float(sys.argv[2]) else 1)" "$mae" "$2" ||
    fail "$1: the canvas differs from the host's screen (MAE $mae)"
}

# A second relay with TLS, for the page over HTTPS.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=127.0.0.2 \
  -addext subjectAltName=IP:127.0.0.2 -keyout "$W/tls.key" -out "$W/tls.crt" >/dev/null 2>&1 || fail "openssl failed"
"$RELAY" -addr 127.0.0.2:18443 -tls-cert "$W/tls.crt" -tls-key "$W/tls.key" >"$W/relay-tls.out" 2>&1 &
pids+=($!)
for ((i = 0; i < 50; i++)); do grep -qF "18443" "$W/relay-tls.out" && break; sleep 0.1; done
drive main,h264,lan,tls
[ "$(field main 'r["status"]')" = 200 ] || fail "the page did not load"
field main 'r["csp"]' | grep -qF "script-src 'self'" || fail "no content policy on the page"
[ "$(field main 'r["badCodeText"]')" = "连接码是 10 位字母或数字" ] || fail "malformed code not refused"
[ "$(field main 'r["codec"]')" = jpeg ] || fail "JPEG was not asked for"
check_picture main 0.03
[ "$(field main 'r["pointer"]')" = "[300, 200]" ] || fail "the click landed at $(field main 'r["pointer"]'), not (300, 200)"
grep -A3 ButtonPress "$W/xev.out" | grep -qF "button 4," || fail "no wheel notch reached the host: $(grep -A3 ButtonPress "$W/xev.out" | tail -n 8)"
grep -qxF "hello web 42" "$W/typed.txt" || fail "typed text did not arrive: $(od -c "$W/typed.txt" | head -n 3)"
[ "$(field main 'r["afterBlur"]')" = b ] || fail "a key stayed pressed after the page lost focus: $(od -c "$W/typed.txt" | head -n 3)"
cmp "$W/up.bin" "$SHARED/up.bin" || fail "uploaded file differs"
cmp "$SHARED/dl.bin" "$W/dl-got.bin" || fail "downloaded file differs"
[ "$(cat "$SHARED/drop.txt" 2>/dev/null)" = "dropped on the page" ] || fail "the dropped file did not arrive"
field main 'r["statusLine"]' | grep -qF "直连" || fail "status line: $(field main 'r["statusLine"]')"
[ "$(field main 'r["pasteSent"]')" = 1 ] && [ "$(field main 'r["pasteBoxShown"]')" = False ] ||
  fail "the Clipboard API was not used to paste on a secure page"
[ "$(field main 'r["soundOn"]')" = True ] || fail "the page did not start its sound output"
grep -qF "音频: 控制端打开了声音回传" "$HLOG" || fail "the host was not asked for its sound"
[ "$(field main 'r["afterHangup"]')" = "连接已关闭" ] || fail "after hanging up: $(field main 'r["afterHangup"]')"

if [ "$(field h264 'r["codec"]')" = h264 ]; then
  [ "$(field h264 'r["h264Frames"]')" -ge 5 ] || fail "no H.264 pictures through WebCodecs"
  check_picture h264 0.05
  # Units without a parameter set keep the decoder: no stream of key-frame
  # requests from a page that keeps starting over.
  keys=$(grep -cF "控制端请求关键帧" "$HLOG")
  [ "$keys" -le 1 ] || fail "the page asked for $keys key frames"
else
  echo "note: this browser cannot decode H.264 through WebCodecs; JPEG only"
fi

# Plain HTTP from a LAN name: no WebCodecs or Clipboard API, and the page
# says so; the picture comes as JPEG, pasting goes through the paste box.
[ "$(field lan 'r["secure"]')" = False ] || fail "the LAN page counts as secure"
[ "$(field lan 'r["codec"]')" = jpeg ] || fail "the LAN page asked for $(field lan 'r["codec"]')"
field lan 'r["note"]' | grep -qF "非安全连接" || fail "the LAN page does not say why"
[ "$(field lan 'r["pasteBoxShown"]')" = True ] && [ "$(field lan 'r["pasteSent"]')" = 1 ] || fail "no paste box on the LAN page"

# Over the relay's TLS: a secure page whose wss socket the content policy
# allows.
[ "$(field tls 'r["status"]')" = 200 ] || fail "the page did not load over HTTPS"
[ "$(field tls 'r["secure"]')" = True ] || fail "the HTTPS page is not a secure context"
[ "$(field tls 'r["joinAnswer"]')" = "连接码不存在或对方已关闭程序" ] || fail "no answer over wss: $(field tls 'r["joinAnswer"]')"

# Only signaling passes: the page falls back to the relay.
block_all_but_signaling
drive relay
[ "$(field relay 'r["relayMode"]')" = True ] || fail "relay mode did not start"
check_picture relay 0.03
field relay 'r["statusLine"]' | grep -qF "中转" || fail "status line: $(field relay 'r["statusLine"]')"
[ "$(field relay 'r["direct"]')" = False ] || fail "a direct link got through the block"
echo "PASS"
