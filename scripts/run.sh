#!/usr/bin/env bash
# Installs what is missing, builds Release and runs the main job on the bundled demo survey.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
# A fresh clone elsewhere still hits the cache: paths are hashed relative to the checkout.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
exec bash scripts/demo.sh build/release
