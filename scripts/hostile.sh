#!/usr/bin/env bash
# Runs tavelo-cli over hostile inputs made with the ffmpeg tool (installed
# when missing) and prints one table row per case: what came out, what the
# summary said and which files are left. Used for docs/robustness.md.
#   scripts/hostile.sh            # builds build/ when needed
source "$(dirname "$0")/cli_trial.sh"

make_clip() { # name seconds [extra ffmpeg options]
  local name=$1 seconds=$2
  shift 2
  ffmpeg -v error -y -f lavfi -i "testsrc=size=320x240:rate=25" -f lavfi -i "sine=frequency=440" \
    -t "$seconds" -c:v libx264 -c:a aac -shortest "$@" "$name"
}

# Moves the time stamp of one Matroska cluster ahead by the given milliseconds.
jump_cluster() { # in out which(mid|end) milliseconds
  python3 - "$@" <<'EOF'
import sys
src, dst, which, add = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
data = bytearray(open(src, 'rb').read())
ids = [i for i in range(len(data)) if data[i:i + 4] == bytes.fromhex('1F43B675')]
at = ids[len(ids) // 2] if which == 'mid' else ids[-1]
p = at + 4
width = 1
while not data[p] & (0x80 >> (width - 1)):
    width += 1
p += width
assert data[p] == 0xE7
size = data[p + 1] & 0x7F
value = int.from_bytes(data[p + 2:p + 2 + size], 'big') + add
data[p + 2:p + 2 + size] = value.to_bytes(size, 'big')
open(dst, 'wb').write(data)
EOF
}

row() { printf '| %s | %s | %s | %s |\n' "$1" "$2" "$3" "$4"; }
summary_of() {
  grep -aE '^Summary|^  (done|failed|stopped)|^tavelo-cli:' "$1" | tr '\n' ' ' |
    sed -E 's/\|/\\|/g; s/x{20,}/x…x/g' | cut -c1-300
}
files_in() { (cd "$1" && ls -A | tr '\n' ' '); }

echo "| Case | Exit | Summary | Files left |"
echo "|---|---|---|---|"
set +e # a case that fails is a row of the table, not the end of the run

# 1. Names that look like URLs, in a folder of their own.
mkdir names && (
  cd names
  make_clip src.mkv 2
  for n in "file:a.mkv" "10:30 news.mkv" "C:clip.mkv" "pipe:1.mkv"; do cp src.mkv "$n"; done
  mkdir "http:" && cp src.mkv "http:/x.mkv"
  echo decoy >"a_(new).avi"
  "$cli" -f avi "file:a.mkv" "10:30 news.mkv" "C:clip.mkv" "pipe:1.mkv" "http:/x.mkv" >log 2>&1
  code=$?
  if [ "$(cat 'a_(new).avi')" = decoy ]; then decoy="the decoy a_(new).avi kept"; else decoy="the decoy a_(new).avi REPLACED"; fi
  row "names that look like URLs" "$code" "$(summary_of log)" "$(files_in . | tr -s ' '); $decoy"
)

# 2. Taken names: a file, a dangling link, two converters at once, the demo clip twice.
mkdir taken && (
  cd taken
  make_clip a.mkv 2
  ln -s /nonexistent/elsewhere.avi "a_(new).avi"
  echo keep >"a_(new_1).avi"
  "$cli" -f avi a.mkv >log1 2>&1 &
  "$cli" -f avi a.mkv >log2 2>&1
  wait
  row "a link, a file and two converters on one name" "0" "$(summary_of log1) / $(summary_of log2)" "$(files_in .)"
  mkdir demo && "$cli" --demo -f wav -o demo >/dev/null 2>&1 && "$cli" --demo -f wav -o demo >/dev/null 2>&1
  row "--demo twice" "0" "-" "$(files_in demo)"
)

# 3. A playlist in disguise.
mkdir playlist && (
  cd playlist
  make_clip secret.mkv 1
  printf '#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:1.0,\nsecret.mkv\n#EXT-X-ENDLIST\n' >list.mkv
  "$cli" -f avi -o out list.mkv >log 2>&1
  code=$?
  row "HLS playlist named .mkv" "$code" "$(summary_of log)" "$(files_in out)"
)

# 4. A damaged clock: one cluster 60 s ahead, in the middle and at the end.
mkdir jump && (
  cd jump
  make_clip clip.mkv 10 -cluster_time_limit 1000 -write_crc32 0
  jump_cluster clip.mkv mid.mkv mid 60000
  jump_cluster clip.mkv end.mkv end 55000
  for f in mid end; do
    "$cli" -f avi -o out "$f.mkv" >log 2>&1
    d=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "out/${f}_(new).avi")
    row "10 s clip, one cluster ${f} 60 s ahead" "0" "$(summary_of log)" "output ${d} s, $(du -k "out/${f}_(new).avi" | cut -f1) KB"
  done
)

# 5. A FIFO as the input.
mkdir fifo && (
  cd fifo
  mkfifo pipe.mkv
  start=$(date +%s.%N)
  timeout 10 "$cli" -f avi pipe.mkv >log 2>&1
  code=$?
  row "a FIFO as the input" "$code" "$(summary_of log) ($(echo "$(date +%s.%N) - $start" | bc) s)" "$(files_in . | tr -s ' ')"
)

# 6. A volume far out of range.
mkdir volume && (
  cd volume
  make_clip a.mkv 1
  "$cli" a.mkv -f mp3 --option vol=2147483647 >log 2>&1
  code=$?
  row "vol=2147483647 to MP3" "$code" "$(summary_of log)" "$(files_in .)"
)

# 8. Many files and few descriptors.
mkdir many && (
  cd many
  make_clip one.mkv 0.2
  for i in $(seq 1 600); do ln one.mkv "f$i.mkv"; done
  rm one.mkv
  (ulimit -n 128 && "$cli" -f wav -o out f*.mkv >log 2>&1)
  code=$?
  row "600 files with 128 descriptors" "$code" "$(grep '^Summary' log)" "$(ls out | grep -c 'wav$') outputs, $(ls out | grep -c partial || true) partial"
  if [ -x /usr/bin/time ]; then
    rm -rf out
    /usr/bin/time -f '%M' -o rss "$cli" -f wav -o out f{1..200}.mkv >/dev/null 2>&1
    row "200 files: peak resident memory" "0" "-" "$(cat rss) KB"
  fi
)

# 9. A full disk (a 1 MB tmpfs when it can be mounted, else a file size limit), signals, a closed pipe.
mkdir disk && (
  cd disk
  make_clip big.mkv 60
  mkdir small
  if mount -t tmpfs -o size=1m tmpfs small 2>/dev/null; then how="1 MB tmpfs"; else how="ulimit -f 1024"; fi
  if [ "$how" = "1 MB tmpfs" ]; then
    "$cli" -f avi -o small big.mkv >log 2>&1
  else
    (ulimit -f 1024 && "$cli" -f avi -o small big.mkv >log 2>&1)
  fi
  code=$?
  row "full disk ($how)" "$code" "$(summary_of log)" "$(files_in small)"
  [ "$how" = "1 MB tmpfs" ] && umount small
  for sig in KILL HUP; do
    mkdir "sig$sig"
    "$cli" -f avi --input-option re=1 -o "sig$sig" big.mkv >"log$sig" 2>&1 &
    pid=$!
    sleep 2
    kill -"$sig" "$pid"
    wait "$pid" || true
    row "SIG$sig after 2 s" "-" "$(summary_of "log$sig")" "$(files_in "sig$sig")"
  done
  mkdir piped
  "$cli" -f avi -o piped big.mkv 2>&1 | head -1 >/dev/null
  code=${PIPESTATUS[0]}
  row "output piped into head -1" "$code" "-" "$(files_in piped)"
)

# 10. Truncated and header-only files.
mkdir short && (
  cd short
  make_clip whole.mkv 10
  head -c $(($(stat -c %s whole.mkv) * 3 / 10)) whole.mkv >truncated.mkv
  head -c 2000 whole.mkv >headers.mkv
  for f in truncated headers; do
      "$cli" -f avi -o "out_$f" "$f.mkv" >log 2>&1
    code=$?
      row "$f copy of a 10 s clip" "$code" "$(summary_of log)" "$(files_in "out_$f")"
  done
)

# 12. Reasons in the messages.
mkdir reasons && (
  cd reasons
  ffmpeg -v error -y -f lavfi -i "sine=frequency=440" -t 1 tone.wav
  long=$(printf 'x%.0s' $(seq 1 250))
  cp tone.wav "$long.wav"
  "$cli" -f mp3 "$long.wav" >log 2>&1
  code=$?
  row "an output name too long" "$code" "$(summary_of log)" "-"
  "$cli" -f psp tone.wav >log 2>&1
  code=$?
  row "PSP from audio only" "$code" "$(summary_of log)" "-"
)
