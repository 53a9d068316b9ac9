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
# build-fuzz/corpus/<target>, and every crash, leak, hang or out-of-memory
# input lands in build-fuzz/artifacts/<target>/ (replay one with
# build-fuzz/bin/<target>_fuzzer <file>). The summary, with each finding's
# sanitizer line and its count, goes to build-fuzz/fuzz-summary.txt; the
# script fails when anything was found.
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

# Each target runs in libFuzzer's fork mode: a crash, leak or timeout is
# kept as an artifact and the fuzzing goes on, so one run reports every
# finding. Each artifact is replayed afterwards for the sanitizer's one-line
# summary, and the findings are counted by that line.
summary="$build/fuzz-summary.txt"
printf '%-18s %7s %9s %6s %6s %7s %9s %s\n' target seconds runs cov ft corpus artifacts findings \
  >"$summary"
failures=0
for t in "${targets[@]}"; do
  work="$build/corpus/$t"
  artifacts="$build/artifacts/$t"
  rm -rf "$artifacts"
  mkdir -p "$work" "$artifacts" "$build/logs"
  options=(-fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1
           -max_total_time="$seconds" -timeout=60 -rss_limit_mb=4096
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
  status=$(grep -E '^#[0-9]+: cov:' "$log" | tail -1)
  runs=$(sed -E 's/^#([0-9]+):.*/\1/' <<<"$status")
  cov=$(grep -oE 'cov: [0-9]+' <<<"$status" | grep -oE '[0-9]+')
  ft=$(grep -oE 'ft: [0-9]+' <<<"$status" | grep -oE '[0-9]+')
  corpus=$(find "$work" "fuzz/corpus/$t" -type f | wc -l)
  found=$(find "$artifacts" -type f | wc -l)
  findings="$build/logs/$t.findings"
  : >"$findings"
  for a in "$artifacts"/*; do
    [ -f "$a" ] || continue
    line=$(timeout 120 "$build/bin/${t}_fuzzer" "$a" 2>&1 |
      grep -m1 -E '^SUMMARY: |FUZZ FAILURE|ERROR: libFuzzer: (timeout|out-of-memory)' || true)
    echo "${line:-no report on replay} <- $a" >>"$findings"
  done
  unique=$(sed 's/ <- .*//' "$findings" | sort -u | grep -c . || true)
  if [ "$rc" -ne 0 ] || [ "$found" -gt 0 ]; then failures=$((failures + 1)); fi
  printf '%-18s %7s %9s %6s %6s %7s %9s %s\n' "$t" "$seconds" "${runs:-?}" "${cov:-?}" "${ft:-?}" \
    "$corpus" "$found" "$unique" >>"$summary"
  sed 's/ <- .*//' "$findings" | sort | uniq -c | sed 's/^/    /' >>"$summary"
  if [ "${FUZZ_SAVE:-0}" = 1 ]; then
    "$build/bin/${t}_fuzzer" -merge=1 -max_len="${FUZZ_SAVE_MAX_LEN:-4096}" \
      "fuzz/corpus/$t" "$work" >>"$log" 2>&1
  fi
done
cat "$summary"
exit $((failures > 0))
