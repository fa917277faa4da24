#!/usr/bin/env bash
# Installs dependencies, builds the release and the sanitizer builds, and runs
# the whole test suite in both, inside a private network namespace.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh release
scripts/build.sh asan
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Tests labelled udp_retry that fail are run once more; the ones that
# needed it are listed so that they get fixed, not forgotten.
udp_retry_tests() {
  local dir=build/$1
  scripts/netns.sh ctest --test-dir "$dir" --output-on-failure -j2 -L udp_retry && return 0
  echo "== udp_retry tests that failed and are run again ($1):"
  sed 's/^[0-9]*:/  /' "$dir/Testing/Temporary/LastTestsFailed.log"
  scripts/netns.sh ctest --test-dir "$dir" --output-on-failure -j1 --rerun-failed
}

status=0
for kind in release asan; do
  echo "== tests ($kind)"
  # Two at a time (two cores): every test listens on ports of its own
  # (ephemeral, or a block it holds), makes its own temporary folders and
  # lets its Xvfb pick a free display. A failure is a failure: no reruns,
  # but for the small udp_retry set.
  # The Windows tests under Wine first, on their own: Wine starts its desktop
  # on demand and gives up when that takes over ten seconds, which a machine
  # busy with the rest of the suite can make it.
  scripts/netns.sh ctest --test-dir "build/$kind" --output-on-failure -j2 -L wine || status=1
  scripts/netns.sh ctest --test-dir "build/$kind" --output-on-failure -j2 -LE 'udp_retry|wine' || status=1
  udp_retry_tests "$kind" || status=1
done
exit $status
