# Shell helpers for scripts that run the real programs: sourced, not run.
# The caller provides $W (its work folder), the array pids (killed on exit)
# and fail (prints why and exits).

# Stops everything started (TERM, then KILL after 0.3 s) and removes $W
# unless KEEP is set.
stop_all() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  sleep 0.3
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
  wait 2>/dev/null
  [ -n "${KEEP:-}" ] || rm -rf "$W"
}

# Waits up to $2 seconds for file $1 to contain $3.
wait_for() {
  local f=$1 t=$2 needle=$3 i
  for ((i = 0; i < t * 10; i++)); do
    grep -qF -- "$needle" "$f" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# Starts a virtual display of size $2 and puts its name in the variable $1.
# Xvfb picks a free display number itself (-displayfd), so scenarios running
# side by side never race for one; -noreset keeps the desktop as set up
# when its last client leaves.
xvfb() {
  local f n= i
  command -v Xvfb >/dev/null || fail "Xvfb is not installed (scripts/install-deps.sh)"
  f=$(mktemp "$W/xvfb-XXXXXX")
  Xvfb -displayfd 3 -screen 0 "$2" -nolisten tcp -noreset 3>"$f" >"$f.out" 2>&1 &
  pids+=($!)
  for ((i = 0; i < 100; i++)); do
    read -r n <"$f" 2>/dev/null && [ -n "$n" ] && break
    sleep 0.1
  done
  [ -n "$n" ] || fail "Xvfb did not start: $(tail -n 5 "$f.out")"
  printf -v "$1" ':%s' "$n"
}

# A TURN server on 127.0.0.3:3478 that takes the time-limited credentials
# made with secret $1, relaying from UDP ports 20000-20100. Ready once its
# UDP listener is up.
start_turn() {
  command -v turnserver >/dev/null || fail "coturn is not installed (scripts/install-deps.sh)"
  turnserver -n --listening-ip=127.0.0.3 --relay-ip=127.0.0.3 --listening-port=3478 \
    --min-port=20000 --max-port=20100 --use-auth-secret --static-auth-secret="$1" --realm=omb \
    --allow-loopback-peers --no-tls --no-dtls --no-cli --no-tcp-relay --fingerprint \
    --userdb="$W/turndb" --pidfile="$W/turn.pid" --log-file=stdout --simple-log --verbose >"$W/turn.out" 2>&1 &
  pids+=($!)
  local i
  for ((i = 0; i < 100; i++)); do
    ss -Hlun 'sport = :3478' 2>/dev/null | grep -q 127.0.0.3 && return 0
    sleep 0.1
  done
  fail "coturn did not start: $(tail -n 5 "$W/turn.out")"
}

# Only signaling to the relay and TURN may pass: TCP to 18090, UDP to and
# from the TURN server's port and its relay ports. Every direct path between
# host and viewer is dropped.
block_all_but_signaling_and_turn() {
  nft -f - <<'NFT' || fail "nft failed"
table inet omb_block {
  chain out {
    type filter hook output priority 0;
    tcp dport 18090 accept
    tcp sport 18090 accept
    udp dport 3478 accept
    udp sport 3478 accept
    udp dport 20000-20100 accept
    udp sport 20000-20100 accept
    meta l4proto { tcp, udp } drop
  }
}
NFT
}

# Only signaling to the relay on 127.0.0.2:18090 may pass: every other TCP
# and UDP packet on loopback is dropped, so media must go through the relay.
block_all_but_signaling() {
  nft -f - <<'NFT' || fail "nft failed"
table inet omb_block {
  chain out {
    type filter hook output priority 0;
    tcp dport 18090 accept
    tcp sport 18090 accept
    meta l4proto { tcp, udp } drop
  }
}
NFT
}
