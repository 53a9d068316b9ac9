# Sourced by the scripts that try tavelo-cli on files made by the ffmpeg tool:
# installs the tool when missing, builds the command line when needed, sets
# $cli (CLI=... runs another build) and moves into a folder removed at exit.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$PWD
if ! command -v ffmpeg >/dev/null; then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends ffmpeg >/dev/null
fi
[ -x build/bin/tavelo-cli ] || { cmake -S . -B build >/dev/null && cmake --build build -j"$(nproc)" --target tavelo-cli >/dev/null; }
cli=${CLI:-$root/build/bin/tavelo-cli}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
