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
status=0
for kind in release asan; do
  echo "== tests ($kind)"
  # One test at a time: several suites bind the fixed discovery and signaling
  # ports. A test that fails is run again (up to three runs in all) so that
  # one lost datagram on a loaded machine does not fail the suite.
  scripts/netns.sh ctest --test-dir "build/$kind" --output-on-failure -j1 --repeat until-pass:3 || status=1
done
exit $status
