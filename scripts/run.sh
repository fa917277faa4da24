#!/usr/bin/env bash
# Installs dependencies, builds, and runs the relay on its default address.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh release
exec build/release/relay/relay "$@"
