#!/usr/bin/env bash
# Installs what is missing, builds Release and makes the Debian package build/trevana_<version>_<arch>.deb,
# then checks it (scripts/check-package.sh). Install it with: sudo apt install ./build/trevana_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
(cd build/release && cpack -G DEB -B "$PWD/../package" >/dev/null)
deb="$(ls -t build/package/trevana_*.deb | head -n1)"
mv -f "$deb" build/
deb="build/$(basename "$deb")"
bash scripts/check-package.sh "$deb"
echo "package: $deb"
echo "install: sudo apt install ./$deb"
