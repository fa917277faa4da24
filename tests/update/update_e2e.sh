#!/usr/bin/env bash
# A pushed update end to end with the real programs: a relay publishing
# releases, a running host of the current version, and a newer host build.
#   update_e2e.sh <relay> <host> <host_next>
# A release signed by another key, a tampered file and a truncated one are
# refused with the old host still running; the signed one replaces it, and
# the new program registers again with its version.
set -uo pipefail
RELAY=$1; HOST=$2; NEXT=$3
if [ -z "${OMB_SYSTEM_NS:-}" ]; then
  exec env OMB_SYSTEM_NS=1 unshare -n bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi

W=$(mktemp -d /tmp/omb-update-XXXXXX)
pids=()
source "$(dirname "$0")/../support/programs.sh"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
INSTALLED=$W/bin/ombervale-host
HLOG=$W/home/Ombervale/host-s5.log

# Hosts running from the installed path (the one started by the updater is
# not a child of this script).
installed_pids() {
  local p
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/exe" 2>/dev/null)" = "$INSTALLED" ] && echo "${p#/proc/}"
  done
}
finish() {
  local p
  for p in $(installed_pids); do kill "$p" 2>/dev/null; done
  stop_all
}
trap finish EXIT

fail() {
  echo "FAIL: $*"
  for f in "$HLOG" "$W/relay.out" "$W/host.out" "$W/push.out"; do
    [ -f "$f" ] && { echo "--- $f"; tail -n 30 "$f"; }
  done
  exit 1
}

failures() { grep -cF "推送更新失败" "$HLOG" 2>/dev/null; }

push() {
  "$RELAY" push-update -addr "127.0.0.2:$PORT" -admin-token "$W/token" >>"$W/push.out" 2>&1 ||
    fail "the relay refused the push"
}

# Pushes and waits for failure number $1 with text $2; the old host stays.
push_refused() {
  local n=$1 text=$2 i
  push
  for ((i = 0; i < 600; i++)); do
    [ "$(failures)" -ge "$n" ] && break
    sleep 0.1
  done
  grep -F "推送更新失败" "$HLOG" | sed -n "${n}p" | grep -qF "$text" || fail "push $n: no \"$text\""
  kill -0 "$HOST_PID" 2>/dev/null || fail "push $n: the old host is gone"
  cmp -s "$INSTALLED" "$HOST" || fail "push $n: the installed program changed"
  [ -z "$(ls "$W/home/Ombervale/update" 2>/dev/null)" ] || fail "push $n: left $(ls "$W/home/Ombervale/update")"
  [ ! -e "$W/pd/Zephrane/update.lock" ] || fail "push $n: the update lock stayed"
}

xvfb HD 800x600x24
mkdir -p "$W/bin" "$W/pub" "$W/home/Ombervale" "$W/pd" "$W/tmp"
chmod 700 "$W/home"
cp "$HOST" "$INSTALLED"
"$RELAY" keygen -out "$W/release.pem" >"$W/release.pub" || fail "keygen"
"$RELAY" keygen -out "$W/rogue.pem" >/dev/null || fail "keygen"
head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$W/token"
PORT=18190
"$RELAY" -addr "127.0.0.2:$PORT" -updates "$W/pub" -admin-token "$W/token" >"$W/relay.out" 2>&1 &
pids+=($!)
wait_for "$W/relay.out" 10 "信令服务器监听" || fail "relay did not start"

printf '{"server":"http://127.0.0.2:%s","update_key":"%s"}\n' "$PORT" "$(cat "$W/release.pub")" \
  >"$W/home/Ombervale/config.json"
DISPLAY=$HD APPDATA=$W/home HOME=$W/home XDG_RUNTIME_DIR=$W/home ZEPHRANE_SESSION_ID=5 \
  ProgramData=$W/pd TMPDIR=$W/tmp "$INSTALLED" -hidden >"$W/host.out" 2>&1 &
HOST_PID=$!; pids+=($HOST_PID)
wait_for "$W/relay.out" 60 'v="0.1.0"' || fail "the host did not register"

publish() {  # key file
  "$RELAY" publish -updates "$W/pub" -key "$1" -version 0.2.0 "$NEXT" >/dev/null || fail "publish"
  REL=$W/pub/v0.2.0/$(basename "$NEXT")
}
set_md5() {  # latest.json names the file's MD5 as it is now
  python3 - "$W/pub/latest.json" "$REL" <<'PY'
import hashlib, json, sys
j = json.load(open(sys.argv[1]))
j["md5"] = hashlib.md5(open(sys.argv[2], "rb").read()).hexdigest()
json.dump(j, open(sys.argv[1], "w"))
PY
}

# Signed by someone else.
publish "$W/rogue.pem"
push_refused 1 "签名校验失败：签名不符"
# Signed, then changed on the server (one byte, MD5 in the answer to match).
publish "$W/release.pem"
printf 'X' | dd of="$REL" bs=1 seek=4096 conv=notrunc status=none
set_md5
push_refused 2 "签名校验失败：签名不符"
# Signed, then cut short on the server.
publish "$W/release.pem"
truncate -s 100000 "$REL"
push_refused 3 "下载不完整：100000/"

# The real thing.
publish "$W/release.pem"
push
wait_for "$HLOG" 60 "升级：已启动升级器，本进程退出" || fail "no hand-over"
for ((i = 0; i < 100; i++)); do kill -0 "$HOST_PID" 2>/dev/null || break; sleep 0.1; done
kill -0 "$HOST_PID" 2>/dev/null && fail "the old host did not exit"
wait "$HOST_PID"; status=$?
[ "$status" = 0 ] || fail "the old host exited with $status"
wait_for "$W/relay.out" 60 'v="0.2.0"' || fail "the new host did not register"
cmp -s "$INSTALLED" "$NEXT" || fail "the installed program is not the release"
grep -qF "升级器：已用" "$HLOG" || fail "no updater line"
[ -n "$(installed_pids)" ] || fail "no host runs from the installed path"
[ ! -e "$W/pd/Zephrane/update.lock" ] || fail "the updater left the update lock"
[ ! -e "$W/home/Ombervale/update/v0.2.0-$(basename "$NEXT").part" ] || fail "a partial download stayed"
for ((i = 0; i < 50; i++)); do [ -z "$(ls "$W/tmp" | grep zp-updater)" ] && break; sleep 0.1; done
[ -z "$(ls "$W/tmp" | grep zp-updater)" ] || fail "the updater copy stayed"
echo "PASS"
