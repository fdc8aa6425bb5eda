#!/usr/bin/env bash
# Runs the main job with the executables of a build folder (default build/release): makes the
# demo survey once (two flights, one base, a navigation file, photos) and processes it.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/release}"
survey="${TRV_DEMO_SURVEY:-build/demo_survey}"
if [ ! -d "$survey" ]; then
  "$build/app/trevana-demo" "$survey"
fi
exec "$build/app/trevana" --process "$survey"
