#!/usr/bin/env bash
# Takes the README's picture of the window after a batch
# (docs/screenshot.png): a generated clip converted to the end, a file that is
# no media (failed) and a clip stopped a third of the way (its partial output
# kept), added with the default options on a virtual display (Xvfb). The
# window saves itself once the batch has ended.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build=${TAVELO_BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target tavelo tavelo-cli

# A short folder name: the window shows it in the list.
work="${TMPDIR:-/tmp}/tavelo-screenshot"
rm -rf "$work"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/Videos"
"$build/bin/tavelo-cli" --demo --output-dir "$work" >/dev/null
cp "$work/tavelo-demo.avi" "$work/Videos/holiday.avi"
printf 'Shopping list: bread, milk\n' >"$work/Videos/notes.avi"
cp "$work/tavelo-demo.avi" "$work/Videos/concert.avi"

# Default settings, without touching the user's own.
export XDG_CONFIG_HOME="$work/config"
xvfb-run -a -s "-screen 0 1024x768x24" "$build/bin/tavelo" \
  --screenshot="$PWD/docs/screenshot.png" \
  "$work/Videos/holiday.avi" "$work/Videos/notes.avi" "$work/Videos/concert.avi"
