#!/usr/bin/env bash
# Installs what is missing, builds the converter and runs it: on the files
# and options given, or, with no arguments, on a generated ten-second clip
# that it converts with the default preset (iPod) into build/demo/.
# With --window, or with no arguments on a desktop, it opens the window.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)"
# The window: with --window (and any files to add), or with no arguments on
# a desktop. Without a display it runs on a virtual one (Xvfb).
has_display() { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; }
run_window() {
  # A build folder configured without the window gets it now.
  cmake -S . -B build -DTAVELO_BUILD_APP=ON >/dev/null
  cmake --build build -j"$(nproc)" --target tavelo
  if has_display; then
    exec build/bin/tavelo "$@"
  fi
  echo "No display: the window runs on a virtual one (xvfb-run); stop it with Ctrl-C." >&2
  exec xvfb-run -a -s "-screen 0 1280x1024x24" build/bin/tavelo "$@"
}
if [ "${1:-}" = "--window" ]; then
  shift
  run_window "$@"
fi
if [ $# -eq 0 ] && has_display; then
  run_window
fi
if [ $# -eq 0 ]; then
  rm -rf build/demo
  exec build/bin/tavelo-cli --demo --output-dir build/demo
fi
exec build/bin/tavelo-cli "$@"
