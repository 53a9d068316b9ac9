#!/usr/bin/env bash
# Times whole conversions of tavelo-cli against bare_convert, a converter
# written with the media libraries alone that is given the same codecs and
# settings, and writes the table into bench/README.md.
#
#   bench/conversions.sh                 everything (about 20 minutes on 2 cores)
#   ROUNDS=3 ONLY="remux wav" bench/conversions.sh
#
# ROUNDS     least pairs of timed runs per conversion and thread setting
#            (default 7); shorter conversions get more pairs, up to 61, so that
#            each side is timed for about BUDGET seconds (default 60): the
#            machine's own noise is several percent from one run to the next
# ONLY       names of the conversions to run (see the table below); a run with
#            ONLY set prints its table but leaves bench/README.md alone
# THREADS    codec thread settings to time (default "1 0"; 0 = automatic)
# WORK       folder for the media and the outputs (default build-bench/conversions)
#
# For each conversion and thread setting: one untimed run of each side, whose
# outputs must hold the same coded packets (bench_media compare); then ROUNDS
# pairs, alternating which side runs first. Wall time is taken around each
# run, the peak resident memory by /usr/bin/time; the ratios are the medians
# of the pairs' ratios. The machine should be otherwise idle.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-bench
work=${WORK:-$build/conversions}
rounds=${ROUNDS:-7}
budget=${BUDGET:-60}
threads_list=${THREADS:-"1 0"}
only=${ONLY:-}
readme=$root/bench/README.md

# name | input | tavelo-cli options | bare_convert options | bare output suffix | title
conversions=(
  "ipod|clip.mp4|--format ipod|--vcodec mpeg4 --acodec aac --size 320x240|mp4|iPod: MPEG-4 320x240 + AAC in MP4"
  "avi|clip.mp4|--format avi||avi|AVI: MPEG-4 + MP3"
  "mkv|clip.mp4|--format mkv|--vcodec libx264|mkv|MKV: H.264 (libx264) + Vorbis"
  "dvd|clip.mp4|--format dvd --norm pal|--format dvd --vcodec mpeg2video --acodec ac3 --size 720x576 --vopt g=15 --vopt b=6000000 --vopt maxrate=9000000 --vopt minrate=0 --vopt bufsize=1835008 --aopt b=448000 --ar 48000 --mopt packetsize=2048 --mopt muxrate=10080000 --mopt preload=500000|mpg|DVD PAL: MPEG-2 720x576 + AC-3 in MPEG-PS"
  "flv|clip.mp4|--format flv|--ar 22050|flv|FLV: Sorenson H.263 + MP3 22.05 kHz"
  "wmv|clip.mp4|--format wmv|--vcodec wmv2 --acodec wmav2|wmv|WMV: WMV8 + WMA2 in ASF"
  "remux|clip.mp4|--format mp4 --option vcodec=copy --option acodec=copy|--vcodec copy --acodec copy|mp4|MP4 to MP4, stream copy"
  "mp3|tone.flac|--format mp3||mp3|FLAC to MP3"
  "wav|tone.flac|--format wav||wav|FLAC to WAV"
)

log() { printf '%s\n' "$*" >&2; }

setup() {
  "$root/scripts/setup.sh"
  if ! command -v /usr/bin/time >/dev/null; then
    local sudo_cmd=()
    [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq time
  fi
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTAVELO_BUILD_APP=OFF \
    -DTAVELO_BUILD_TESTS=OFF -DTAVELO_BUILD_BENCH=ON >/dev/null
  cmake --build "$build" -j"$(nproc)" --target tavelo-cli bare_convert bench_media myutil >/dev/null
  mkdir -p "$work/media" "$work/engine" "$work/bare"
  "$build/bin/bench_media" make "$work/media" >&2
}

# Runs a command under /usr/bin/time; prints "wall-seconds peak-KiB cpu-seconds".
measure() {
  local start end
  start=$EPOCHREALTIME
  if ! /usr/bin/time -f '%M %U %S' -o "$work/rss" "$@" >/dev/null 2>"$work/stderr"; then
    log "failed: $*"
    cat "$work/stderr" >&2
    return 1
  fi
  end=$EPOCHREALTIME
  awk -v a="$start" -v b="$end" 'END { printf "%.4f %d %.2f\n", b - a, $1, $2 + $3 }' "$work/rss"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# One side of one conversion; prints what measure prints.
run_engine() { # input options threads
  rm -f "$work/engine"/*
  # shellcheck disable=SC2086
  measure "$build/bin/tavelo-cli" $2 --threads "$3" -o "$work/engine" "$work/media/$1"
}
run_bare() { # input options threads suffix
  rm -f "$work/bare"/*
  # shellcheck disable=SC2086
  measure "$build/bin/bare_convert" "$work/media/$1" "$work/bare/out.$4" --threads "$3" $2
}

# Times one conversion; appends a table row to $rows.
time_conversion() {
  local name=$1 input=$2 cli=$3 bare=$4 suffix=$5 title=$6 threads=$7
  run_engine "$input" "$cli" "$threads" >/dev/null
  local warm
  warm=$(run_bare "$input" "$bare" "$threads" "$suffix")
  local verdict
  verdict=$("$build/bin/bench_media" compare "$work/engine"/* "$work/bare/out.$suffix" | tail -n 1)
  verdict=${verdict#outputs: }
  log "$name, threads $threads: $verdict"
  case $verdict in DIFFERENT*) return 1 ;; esac
  local n
  n=$(awk -v r="$rounds" -v b="$budget" -v w="${warm%% *}" 'BEGIN {
    n = int(b / (w + 0.001)); n = n > r ? n : r; print (n > 61 ? 61 : n) }')
  local e b pairs=()
  for ((i = 0; i < n; ++i)); do
    if ((i % 2 == 0)); then
      e=$(run_engine "$input" "$cli" "$threads")
      b=$(run_bare "$input" "$bare" "$threads" "$suffix")
    else
      b=$(run_bare "$input" "$bare" "$threads" "$suffix")
      e=$(run_engine "$input" "$cli" "$threads")
    fi
    pairs+=("$e $b")
  done
  local table
  table=$(printf '%s\n' "${pairs[@]}")
  # Columns: engine wall, memory, CPU, then the same for the bare side.
  local ew bw wr em bm mr cr
  ew=$(awk '{ print $1 }' <<<"$table" | median)
  bw=$(awk '{ print $4 }' <<<"$table" | median)
  wr=$(awk '{ print $1 / $4 }' <<<"$table" | median)
  em=$(awk '{ print $2 }' <<<"$table" | median)
  bm=$(awk '{ print $5 }' <<<"$table" | median)
  mr=$(awk '{ print $2 / $5 }' <<<"$table" | median)
  cr=$(awk '$6 > 0 { print $3 / $6 }' <<<"$table" | median)
  local label=$threads
  [ "$threads" = 0 ] && label=auto
  local row
  row=$(awk -v t="$title" -v l="$label" -v n="$n" -v ew="$ew" -v bw="$bw" -v wr="$wr" -v em="$em" \
    -v bm="$bm" -v mr="$mr" -v cr="${cr:-0}" -v v="$verdict" 'BEGIN {
      ok = (wr <= 1.03 && mr <= 1.10) ? "yes" : "**no**"
      printf "| %s | %s | %d | %.3f | %.3f | **%.3f** | %.3f | %.1f | %.1f | **%.3f** | %s | %s |\n",
             t, l, n, ew, bw, wr, cr, em / 1024, bm / 1024, mr, ok, v }')
  log "$row"
  rows+="$row"$'\n'
}

# Two files with --jobs 1 and --jobs 2, one codec thread each.
time_jobs() {
  local a=$work/media/jobs-a.mp4 b=$work/media/jobs-b.mp4
  cp -f "$work/media/clip.mp4" "$a"
  cp -f "$work/media/clip.mp4" "$b"
  local run=("$build/bin/tavelo-cli" --format avi --threads 1 -o "$work/engine" "$a" "$b")
  local pairs=() one two
  for ((i = 0; i < rounds; ++i)); do
    rm -f "$work/engine"/*
    one=$(measure "${run[@]}" --jobs 1)
    rm -f "$work/engine"/*
    two=$(measure "${run[@]}" --jobs 2)
    pairs+=("${one%% *} ${two%% *}")
  done
  local table
  table=$(printf '%s\n' "${pairs[@]}")
  jobs_line=$(awk '{ print $1 }' <<<"$table" | median)
  jobs_line+=" $(awk '{ print $2 }' <<<"$table" | median)"
  jobs_line+=" $(awk '{ print $1 / $2 }' <<<"$table" | median)"
  log "jobs: $jobs_line"
}

write_readme() {
  local cpu
  cpu=$(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo)
  local libs
  libs=$(dpkg-query -W -f='${Version}' libavcodec59 2>/dev/null || echo unknown)
  local one two speedup
  read -r one two speedup <<<"$jobs_line"
  local block
  block=$(
    echo "Measured $(date -u +%Y-%m-%d) on $(nproc) cores ($cpu), FFmpeg libraries $libs;"
    echo "\`ROUNDS=$rounds bench/conversions.sh\`. Wall in seconds and peak memory in MiB are medians;"
    echo "the ratios (engine / bare, bold) are medians of the paired runs' ratios; the CPU ratio"
    echo "(user + system time, for information) likewise. Targets: wall ratio at most 1.03, memory"
    echo "ratio at most 1.10."
    echo
    echo "| Conversion | Codec threads | Pairs | Engine wall | Bare wall | Wall ratio | CPU ratio | Engine MiB | Bare MiB | Memory ratio | Within targets | Outputs |"
    echo "|---|---|---|---|---|---|---|---|---|---|---|---|"
    printf '%s' "$rows"
    echo
    awk -v o="$one" -v t="$two" -v s="$speedup" -v r="$rounds" 'BEGIN {
      printf "Two copies of the clip to AVI, one codec thread each: `--jobs 1` %.2f s, `--jobs 2` %.2f s;\n", o, t
      printf "throughput with `--jobs 2` is **%.2f** times that of `--jobs 1` (median of %d pairs; target 1.8).\n", s, r }'
  )
  local begin='<!-- conversions:begin -->' end='<!-- conversions:end -->'
  awk -v b="$begin" -v e="$end" -v block="$block" '
    $0 == b { print; print block; skip = 1; next }
    $0 == e { skip = 0 }
    !skip { print }' "$readme" >"$readme.new"
  mv "$readme.new" "$readme"
  log "table written into $readme"
}

main() {
  setup
  rows=""
  jobs_line="0 0 0"
  for threads in $threads_list; do
    for entry in "${conversions[@]}"; do
      IFS='|' read -r name input cli bare suffix title <<<"$entry"
      if [ -n "$only" ] && [[ " $only " != *" $name "* ]]; then continue; fi
      time_conversion "$name" "$input" "$cli" "$bare" "$suffix" "$title" "$threads"
    done
  done
  if [ -z "$only" ] || [[ " $only " == *" jobs "* ]]; then time_jobs; fi
  printf '%s' "$rows"
  if [ -z "$only" ]; then write_readme; fi
}

main "$@"
