#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (in build-fuzz, with the address
# and undefined-behaviour sanitizers) and runs each for a bounded time on its
# corpus. Needs clang and its libFuzzer runtime, which it installs itself;
# the normal build and CI do not need them.
#
# Usage: scripts/fuzz.sh [target...]        (default: every target)
#   FUZZ_SECONDS=n   seconds per target (default 60)
#   FUZZ_SAVE=1      afterwards merge the inputs that reached new code into
#                    fuzz/corpus/<target> (kept small: see FUZZ_SAVE_MAX_LEN)
#   FUZZ_SAVE_MAX_LEN=n  largest input merged into the tree (default 4096)
#
# The seeds are in fuzz/corpus/<target>; a run adds what it finds to
# build-fuzz/corpus/<target>, and a crash lands in build-fuzz/artifacts/<target>/
# (replay it with: build-fuzz/bin/<target> <file>). The summary goes to
# build-fuzz/fuzz-summary.txt.
set -euo pipefail
cd "$(dirname "$0")/.."

all_targets=(option_dispatcher ext_options hook_periods filters_resize engine_media)
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then targets=("${all_targets[@]}"); fi
seconds=${FUZZ_SECONDS:-60}
build=build-fuzz

scripts/setup.sh
missing=()
for p in clang libclang-rt-14-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTAVELO_FUZZ=ON -DTAVELO_SANITIZE=ON -DTAVELO_BUILD_TESTS=OFF -DTAVELO_BUILD_APP=OFF >/dev/null
build_targets=(tavelo_fuzz_seeds)
for t in "${targets[@]}"; do build_targets+=("${t}_fuzzer"); done
cmake --build "$build" -j"$(nproc)" --target "${build_targets[@]}"

# The media seeds are generated clips; make them when the tree has none.
if [ -z "$(ls -A fuzz/corpus/engine_media 2>/dev/null)" ]; then
  "$build/bin/tavelo_fuzz_seeds" fuzz/corpus/engine_media
fi

# Leaks are reported at the end of each input; a failing check aborts.
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

summary="$build/fuzz-summary.txt"
printf '%-18s %8s %10s %8s %8s %8s %s\n' target seconds runs cov ft corpus result >"$summary"
failures=0
for t in "${targets[@]}"; do
  work="$build/corpus/$t"
  artifacts="$build/artifacts/$t"
  mkdir -p "$work" "$artifacts" "$build/logs"
  options=(-max_total_time="$seconds" -timeout=60 -rss_limit_mb=4096 -print_final_stats=1
           -artifact_prefix="$artifacts/")
  case "$t" in
    engine_media) options+=(-max_len=65536) ;;
    option_dispatcher | ext_options) options+=(-max_len=4096 -dict=fuzz/options.dict) ;;
    *) options+=(-max_len=4096) ;;
  esac
  log="$build/logs/$t.log"
  echo "== $t: $seconds s"
  set +e
  "$build/bin/${t}_fuzzer" "${options[@]}" "$work" "fuzz/corpus/$t" >"$log" 2>&1
  rc=$?
  set -e
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*')
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*')
  corpus=$(find "$work" "fuzz/corpus/$t" -type f | wc -l)
  result=clean
  if [ $rc -ne 0 ]; then
    result="FAILED (exit $rc, see $log and $artifacts)"
    failures=$((failures + 1))
  fi
  printf '%-18s %8s %10s %8s %8s %8s %s\n' "$t" "$seconds" "${runs:-?}" "${cov:-?}" "${ft:-?}" \
    "$corpus" "$result" >>"$summary"
  if [ "${FUZZ_SAVE:-0}" = 1 ] && [ $rc -eq 0 ]; then
    "$build/bin/${t}_fuzzer" -merge=1 -max_len="${FUZZ_SAVE_MAX_LEN:-4096}" \
      "fuzz/corpus/$t" "$work" >>"$log" 2>&1
  fi
done
cat "$summary"
exit $((failures > 0))
