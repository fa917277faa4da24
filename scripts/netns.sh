#!/usr/bin/env bash
# scripts/netns.sh CMD... — runs CMD in a private network namespace with only
# loopback up, so nothing the programs send (discovery broadcasts, STUN, UPnP)
# can leave the machine.
set -euo pipefail
if [ "${OMB_IN_NETNS:-}" = 1 ]; then exec "$@"; fi
export OMB_IN_NETNS=1
if [ "$(id -u)" -eq 0 ]; then
  exec unshare -n -- bash -c 'ip link set lo up && exec "$@"' netns "$@"
else
  exec unshare -rn -- bash -c 'ip link set lo up && exec "$@"' netns "$@"
fi
