#!/usr/bin/env bash
# Renders the desktop window to PNG at 1360x860, in Turkish and English, in four states:
# empty, demo survey added, during a job, after a job; then the window, the settings and
# language dialogs and the base table in each display mode in every theme, and the start
# screen at three moments of its animation. Uses the executables of a build folder
# (default build/dev; targets trevana-demo and trevana-screenshots) and writes into OUT
# (default build/screenshots). The English "after a job" picture is copied to docs/.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/dev}"
out="${2:-build/screenshots}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$build/app/trevana-demo" "$work/demo_survey" >/dev/null
# Settings stay in the scratch folder; the pictures do not depend on the user's own.
XDG_CONFIG_HOME="$work/config" QT_QPA_PLATFORM=offscreen \
  "$build/ui/trevana-screenshots" "$work/demo_survey" "$out"
mkdir -p docs
cp "$out/trevana_en_4_done.png" docs/trevana_en_done.png
