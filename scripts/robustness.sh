#!/usr/bin/env bash
# The long robustness runs: damaged media, faults during a run and load, in a
# plain build, an AddressSanitizer + UndefinedBehaviorSanitizer build and a
# ThreadSanitizer build, each run bounded by a time limit. The short version
# of the same tests is part of the test suite (tests/robustness_test.cpp).
#
# Usage: scripts/robustness.sh [part...]   parts: damaged faults load (default: all)
#   ROUNDS=n        rounds of damaged files in the plain build (324 files a round; default 10)
#   SAN_ROUNDS=n    rounds in the sanitizer builds (default 4)
#   FAULT_REPEAT=n  runs of each fault test (default 10)
#   RUN_LIMIT=s     time limit of one test program run (default 1800)
#   BUILDS="plain asan tsan"   which builds to use
#
# Results: build-rob/robustness/summary.txt (the figures) and one log per
# run beside it. A crash is a run that died of a signal; a hang is a run
# that the time limit or a test's own watchdog (exit 86) ended; a sanitizer
# report is any report line of the sanitizers in a log.
set -euo pipefail
cd "$(dirname "$0")/.."

parts=("$@")
if [ ${#parts[@]} -eq 0 ]; then parts=(damaged faults load); fi
rounds=${ROUNDS:-10}
san_rounds=${SAN_ROUNDS:-4}
fault_repeat=${FAULT_REPEAT:-10}
run_limit=${RUN_LIMIT:-1800}
read -r -a builds <<<"${BUILDS:-plain asan tsan}"
jobs=$(nproc)

scripts/setup.sh
out=build-rob/robustness
mkdir -p "$out"
rm -f "$out"/*.log "$out"/*.figures

configure() {  # build folder, extra cmake options
  local folder=$1
  shift
  cmake -S . -B "$folder" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVELO_BUILD_APP=OFF "$@" >/dev/null
  cmake --build "$folder" -j"$jobs" --target robustness_test
}
folder_of() {
  case $1 in
    plain) echo build-rob ;;
    asan) echo build-rob-asan ;;
    tsan) echo build-rob-tsan ;;
  esac
}
for b in "${builds[@]}"; do
  case $b in
    plain) configure build-rob ;;
    asan) configure build-rob-asan -DTAVELO_SANITIZE=ON ;;
    tsan) configure build-rob-tsan -DTAVELO_TSAN=ON ;;
    *) echo "unknown build $b" >&2; exit 2 ;;
  esac
done

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=0:second_deadlock_stack=1}

# run <build> <name> <gtest filter> [VAR=value...]: one bounded run of the
# test program; its figures go to <name>.figures, its output to <name>.log.
# REPEAT=n before the call runs the tests n times.
run() {
  local build=$1 name=$2 filter=$3
  shift 3
  local log="$out/$build-$name.log" figures="$out/$build-$name.figures"
  set +e
  env "$@" TAVELO_ROBUSTNESS_FULL=1 TAVELO_ROBUSTNESS_FIGURES="$figures" \
    timeout --signal=KILL "$run_limit" "$(folder_of "$build")/bin/robustness_test" \
    --gtest_filter="$filter" --gtest_repeat="${REPEAT:-1}" >"$log" 2>&1
  local rc=$?
  set -e
  echo "$rc" >"$out/$build-$name.rc"
  echo "  $build $name: exit $rc"
}

damaged() {
  local build=$1 n=$2
  local shards=$jobs
  for ((k = 0; k < shards; k++)); do
    run "$build" "damaged-$k" 'RobustnessTest.DamagedFiles*' \
      TAVELO_ROBUSTNESS_ROUNDS="$n" TAVELO_ROBUSTNESS_SHARD="$k/$shards" &
  done
  wait
}

faults() {
  local build=$1
  REPEAT=$fault_repeat run "$build" faults 'FaultTest.*'
  # A real full disk: a 256 KiB tmpfs, when this process may mount one.
  if [ "$(id -u)" -eq 0 ]; then
    local disk
    disk=$(mktemp -d)
    if mount -t tmpfs -o size=256k tavelo-full-disk "$disk" 2>/dev/null; then
      REPEAT=$fault_repeat run "$build" faults-tmpfs 'FaultTest.FullDisk*' TAVELO_FULL_DISK_DIR="$disk"
      umount "$disk"
    else
      echo "  $build faults-tmpfs: cannot mount a tmpfs here, skipped"
    fi
    rmdir "$disk"
  fi
}

load() {
  run "$1" load 'RobustnessTest.LongBatch*:RobustnessTest.RandomStop*:RobustnessTest.NoThread*:RobustnessTest.ResidentMemory*'
}

for b in "${builds[@]}"; do
  for p in "${parts[@]}"; do
    echo "== $b: $p"
    case $p in
      damaged) if [ "$b" = plain ]; then damaged "$b" "$rounds"; else damaged "$b" "$san_rounds"; fi ;;
      faults) faults "$b" ;;
      load) load "$b" ;;
      *) echo "unknown part $p" >&2; exit 2 ;;
    esac
  done
done

# ---- Summary -------------------------------------------------------------------
summary="$out/summary.txt"
bad=0
for rcfile in "$out"/*.rc; do
  base=${rcfile%.rc}
  if [ "$(cat "$rcfile")" -ne 0 ]; then bad=1; fi
done
{
  printf '%-6s %-14s %5s %6s %6s %6s %8s %s\n' build run exit crash hang sanrep failures figures
  for rcfile in "$out"/*.rc; do
    base=${rcfile%.rc}
    name=$(basename "$base")
    build=${name%%-*}
    rc=$(cat "$rcfile")
    crash=0 hang=0
    if [ "$rc" -eq 86 ] || [ "$rc" -eq 137 ]; then hang=1; elif [ "$rc" -gt 128 ]; then crash=1; fi
    if grep -q 'ERROR: AddressSanitizer: \|Sanitizer:DEADLYSIGNAL\|^Segmentation' "$base.log"; then crash=1; fi
    sanrep=$(grep -c 'ERROR: AddressSanitizer\|ERROR: LeakSanitizer\|runtime error:\|WARNING: ThreadSanitizer' "$base.log" || true)
    failed=$(grep -c '^\[  FAILED  \] [A-Za-z]*\.[A-Za-z]* (' "$base.log" || true)
    figs=$(awk '{ sum[$1 "." $2] += $3 } END { for (k in sum) print k "=" sum[k] }' \
      "$base.figures" 2>/dev/null | sort | tr '\n' ' ' || true)
    printf '%-6s %-14s %5s %6s %6s %6s %8s %s\n' "$build" "${name#*-}" "$rc" "$crash" "$hang" \
      "$sanrep" "$failed" "$figs"
  done
  echo
  echo "totals of the damaged-file runs by build:"
  for b in "${builds[@]}"; do
    cat "$out/$b"-damaged-*.figures 2>/dev/null |
      awk -v b="$b" '$1 == "damaged-files" { sum[$2] += $3 }
        END { printf "%s", b; for (k in sum) printf " %s=%d", k, sum[k]; print "" }'
  done
} >"$summary"
cat "$summary"
exit $bad
