#!/usr/bin/env bash
# Usage: scripts/with_progress.sh LABEL LOG COMMAND [ARG...]
# Runs COMMAND with its output in LOG and, while it runs, prints a line every
# PROGRESS_SECONDS (default 15, so that on a loaded machine too no stretch without a line
# reaches 20 s) with the time so far and the last progress mark in LOG
# (a build tool's "[done/total]", ctest's "done/total Test" or pytest's "[done/total]" at
# the end of a line of its count style), so that a long step is never silent. Exits with
# COMMAND's status.
set -uo pipefail
label=$1
log=$2
shift 2
every=${PROGRESS_SECONDS:-15}

# The last "[12/345]" of a build, "12/345 Test" of ctest or "[ 12/345]" of pytest in the
# log, as "12/345".
last_mark() {
  grep -aoE '^ *\[[0-9]+/[0-9]+\]|^ *[0-9]+/[0-9]+ Test|\[ *[0-9]+/[0-9]+\]$' "$log" 2>/dev/null | tail -n 1 |
    grep -oE '[0-9]+/[0-9]+'
}

ticker() {
  local began=$SECONDS mark
  # sleep gets no standard output: a reader of this script's output must not wait for
  # a sleep that outlives the ticker.
  while sleep "$every" </dev/null >/dev/null 2>&1; do
    mark=$(last_mark || true)
    echo "$label: still running after $((SECONDS - began)) s${mark:+, at $mark}"
  done
}

"$@" >"$log" 2>&1 &
command_pid=$!
ticker &
ticker_pid=$!
wait "$command_pid"
status=$?
kill "$ticker_pid" 2>/dev/null
wait "$ticker_pid" 2>/dev/null
exit "$status"
