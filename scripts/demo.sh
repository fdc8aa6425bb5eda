#!/usr/bin/env bash
# Runs the main job with the executables of a build folder (default build/release).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/release}"
exec "$build/app/trevana" --selftest
