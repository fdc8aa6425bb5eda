#!/usr/bin/env bash
# Renders the real desktop program under an X server with a window manager and drives it as a
# user would, at 1280x720 in the dark theme and at 1366x768 with 150 % scaling in the light
# one: empty window, the demo survey
# added through the folder dialog, a job started (the questions before it answered yes),
# cancelled, started again, and the window closed during that job (the question answered yes).
# Each moment is saved as a PNG in OUT (default build/x11-screenshots).
#
# Needs xvfb-run, openbox and xdotool, and the targets trevana, trevana-demo and
# trevana-screenshots of a build folder (default build/dev); the screen is read with
# "trevana-screenshots --grab-screen". Settings and outputs stay in a scratch folder.
set -euo pipefail
cd "$(dirname "$0")/.."
build="$(realpath "${1:-build/dev}")"
out="$(realpath -m "${2:-build/x11-screenshots}")"

if [[ "${X11_SHOTS_INSIDE:-}" == 1 ]]; then
  # Inside the X server: $name, $work and $out come from the outer run.
  shot() {
    sleep "${2:-1}"
    "$build/ui/trevana-screenshots" --grab-screen "$out/${name}_$1.png"
  }
  openbox >/dev/null 2>&1 &
  wm=$!
  sleep 1
  "$build/app/trevana" >"$work/trevana_$name.log" 2>&1 &
  app=$!
  win="$(xdotool search --sync --name 'PPK' | head -n 1)"
  shot 1_empty 3
  # Add the survey: Ctrl+O opens the folder dialog; type the path and accept it.
  xdotool windowactivate --sync "$win" key ctrl+o
  sleep 1.5
  xdotool type --delay 20 "$work/demo_survey"
  sleep 0.5
  xdotool key Return
  sleep 1
  # Some dialogs enter the folder on the first Return and choose it on the second.
  if [[ "$(xdotool getactivewindow)" != "$win" ]]; then xdotool key Return; fi
  shot 2_survey 2
  # Start (Ctrl+Return); a question before the start is answered yes (Alt+Y).
  xdotool windowactivate --sync "$win" key ctrl+Return
  sleep 1
  if [[ "$(xdotool getactivewindow)" != "$win" ]]; then
    shot 3_question 0.2
    xdotool key alt+y
  fi
  shot 4_running 4
  xdotool windowactivate --sync "$win" key Escape
  shot 5_cancelled 4
  xdotool windowactivate --sync "$win" key ctrl+Return
  sleep 1
  if [[ "$(xdotool getactivewindow)" != "$win" ]]; then xdotool key alt+y; fi
  shot 6_running_again 5
  # Close during the job: the window asks first; yes cancels and closes once the job ended.
  xdotool windowactivate --sync "$win" key alt+F4
  shot 7_close_question 1
  xdotool key alt+y
  for _ in $(seq 60); do kill -0 "$app" 2>/dev/null || break; sleep 0.5; done
  shot 8_closed 0.5
  kill "$app" 2>/dev/null || true
  kill "$wm" 2>/dev/null || true
  exit 0
fi

mkdir -p "$out"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$build/app/trevana-demo" "$work/demo_survey" >/dev/null
for screen in "1280 720 1 dark 720p" "1366 768 1.5 light 768p_150"; do
  read -r width height scale theme name <<<"$screen"
  # A first start without the language question, in English, without network services.
  mkdir -p "$work/config/Velmora/Trevana"
  cat >"$work/config/Velmora/Trevana/settings.json" <<JSON
{"onboarding_done": true, "language": "en", "theme": "$theme", "telemetry_enabled": false, "extra": {"network_services": false}}
JSON
  X11_SHOTS_INSIDE=1 name="$name" work="$work" out="$out" build="$build" \
    XDG_CONFIG_HOME="$work/config" QT_SCALE_FACTOR="$scale" QT_QPA_PLATFORM=xcb \
    xvfb-run -a -s "-screen 0 ${width}x${height}x24" "$0" "$build" "$out"
  rm -rf "$work/demo_survey/Trevana"*
done
ls "$out"
