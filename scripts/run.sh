#!/usr/bin/env bash
# Installs what is missing, builds the converter and runs it: on the files
# and options given, or, with no arguments, on a generated ten-second clip
# that it converts with the default preset (iPod) into build/demo/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)"
if [ $# -eq 0 ]; then
  rm -rf build/demo
  exec build/bin/tavelo-cli --demo --output-dir build/demo
fi
exec build/bin/tavelo-cli "$@"
