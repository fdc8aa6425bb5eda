#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang and runs each on its seed corpus for a bounded
# time (seconds per harness, default 20). A crash, hang or sanitizer report fails the run. The
# seed is fixed so runs stay close to repeatable (corpus order and timing still vary); longer
# exploratory runs are made by hand.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-20}"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target fuzzers -j "$(nproc)"
status=0
for bin in build/fuzz/fuzz/*/fuzz_*; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin"); name=${name#fuzz_}
  corpus="fuzz/corpus/$name"
  work=$(mktemp -d)
  [ -d "$corpus" ] && cp -r "$corpus/." "$work/" 2>/dev/null || true
  echo "fuzz $name: ${seconds}s"
  if ! "$bin" "$work" -seed=1 -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -max_len=65536 -print_final_stats=0 >"$work.log" 2>&1; then
    echo "fuzz $name FAILED"; tail -40 "$work.log"; status=1
  fi
  rm -rf "$work" "$work.log"
done
exit $status
