#!/usr/bin/env bash
# Takes the README's picture of the window with a batch in progress
# (docs/screenshot.png): three copies of the generated demo clip are added
# with the default options and converted on a virtual display (Xvfb); the
# window saves itself while the second file converts.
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
for name in holiday concert interview; do
  cp "$work/tavelo-demo.avi" "$work/Videos/$name.avi"
done

# Default settings, without touching the user's own.
export XDG_CONFIG_HOME="$work/config"
xvfb-run -a -s "-screen 0 1024x768x24" "$build/bin/tavelo" \
  --screenshot="$PWD/docs/screenshot.png" \
  "$work/Videos/holiday.avi" "$work/Videos/concert.avi" "$work/Videos/interview.avi"
