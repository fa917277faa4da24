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
