#!/usr/bin/env bash
# Runs one fuzz target for a fixed time from its checked-in seeds.
# usage: run_fuzzer.sh <fuzzer> <seed folder> <work folder> <seconds>
# New inputs go to the work folder (in the build tree), never into the seeds. The target gets a
# temporary folder of its own (TMPDIR), removed when the run ends, a crash or an interrupt too.
set -euo pipefail
fuzzer=$1 seeds=$2 work=$3 seconds=$4
mkdir -p "$work"
tmp="$(mktemp -d "${TMPDIR:-/tmp}/tavrin-fuzz-run.XXXXXX")"
trap 'rm -rf -- "$tmp"' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
status=0
TMPDIR="$tmp" "$fuzzer" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
  -print_final_stats=1 "$work" "$seeds" || status=$?
exit "$status"
