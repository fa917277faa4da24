#!/usr/bin/env bash
# Click-to-photon of the web viewer against the Qt viewer's session in the
# same run, over the direct link: the host on a 1920×1080 virtual desktop
# with its embedded signaling service serving the page, the colour-flipping
# target of bench/system, 20 clicks each, JPEG and then H.264.
#   bench/web/run.sh [build-dir] [clicks]
# Goal: the browser's median within 1.2× of the Qt viewer's.
# Runs in a private network namespace with only loopback.
set -uo pipefail
cd "$(dirname "$0")/../.."
B=$(realpath "${1:-build/release}")
CLICKS=${2:-20}
if [ -z "${OMB_BENCH_NS:-}" ]; then
  exec env OMB_BENCH_NS=1 unshare -n bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
MODULES=$B/tests/interop_chromium/node/node_modules
for f in "$B/host/host" "$B/bench/system/omb_system_probe" "$B/bench/system/omb_click_target" \
         "$MODULES/playwright-core/package.json" /usr/bin/chromium; do
  [ -e "$f" ] || { echo "missing $f (build the release first)"; exit 1; }
done
W=$(mktemp -d /tmp/omb-webbench-XXXXXX)
pids=()
source tests/support/programs.sh
trap stop_all EXIT
fail() {
  echo "FAIL: $*"
  for f in "$W"/Ombervale/host*.log "$W"/*.out; do [ -f "$f" ] && { echo "--- $f"; tail -n 15 "$f"; }; done
  exit 1
}

xvfb HD 1920x1080x24
DISPLAY=$HD "$B/bench/system/omb_click_target" 1500 120 240 160 >"$W/target.out" 2>&1 &
pids+=($!)
mkdir -p "$W/Ombervale"
DISPLAY=$HD APPDATA=$W XDG_RUNTIME_DIR=$W HOME=$W ZEPHRANE_SESSION_ID=7 "$B/host/host" >"$W/host.out" 2>&1 &
pids+=($!)
wait_for "$W/Ombervale/host-s7.log" 60 "内置信令已启动" || fail "host did not start its embedded service"
PORT=$(sed -n 's/.*内置信令已启动：TCP \([0-9]*\).*/\1/p' "$W/Ombervale/host-s7.log" | head -n 1)
wait_for "$W/Ombervale/host-s7.log" 30 "识别码" || fail "host did not register"
CODE=$(python3 -c "import json,sys;print(json.load(open(sys.argv[1]))['device_id'])" "$W/Ombervale/config.json")
echo "web click-to-photon: 1920x1080 host desktop, $CLICKS clicks, $(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg)"

for codec in ${CODECS:-jpeg auto}; do
  qt=$(APPDATA=$W/v XDG_RUNTIME_DIR=$W HOME=$W timeout 120 "$B/bench/system/omb_system_probe" -connect "$CODE" \
        -server "http://127.0.0.1:$PORT" -target 1620,200 -clicks "$CLICKS" -codec $codec 2>>"$W/probe.out")
  echo "qt      $qt"
  sleep 1
  web=$(timeout 180 node bench/web/click.js "$MODULES" /usr/bin/chromium "http://127.0.0.1:$PORT/" "$CODE" 1620 200 \
        "$CLICKS" $codec 2>>"$W/click.out")
  echo "web     $web"
  sleep 1
  python3 - "$qt" "$web" <<'PY'
import re, sys
q = re.search(r"codec=(\w+).*median=([0-9.]+)ms", sys.argv[1])
w = re.search(r"codec=(\w+).*median=([0-9.]+)ms", sys.argv[2])
if q and w:
    r = float(w.group(2)) / float(q.group(2))
    print(f"ratio   web/qt {w.group(1)}/{q.group(1)}: {r:.2f}x (goal <= 1.20x)")
PY
done
