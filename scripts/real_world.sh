#!/usr/bin/env bash
# Converts files made by another program (the ffmpeg tool, installed when
# missing) to every format of tavelo-cli and prints what a user would check:
# failures with their reasons, the size of turned phone pictures, and where a
# late sound starts. Nothing is printed for a case that is right.
#   scripts/real_world.sh            # builds build/ when needed
#   CLI=path/to/tavelo-cli scripts/real_world.sh
source "$(dirname "$0")/cli_trial.sh"

ff() { ffmpeg -v error -y "$@"; }
# A phone video: 640x360 stored, shown turned by 90 degrees.
ff -f lavfi -i testsrc=size=640x360:rate=30:duration=3 -f lavfi -i sine=d=3 -c:v libx264 -c:a aac stored.mp4
ff -i stored.mp4 -c copy -metadata:s:v rotate=90 phone.mp4
# Pictures that freeze for two seconds, then go on.
ff -f lavfi -i "testsrc=size=320x240:rate=30:duration=2,setpts='if(lt(N,30),N/30/TB,(N+60)/30/TB)'" \
  -f lavfi -i sine=d=4 -c:v libx264 -c:a aac -vsync passthrough freeze.mkv
# An MP3 with a cover picture.
ff -f lavfi -i sine=d=3 -f lavfi -i color=red:size=300x300:d=1 -frames:v 1 -map 0 -map 1 \
  -c:a libmp3lame -c:v mjpeg -disposition:v attached_pic -metadata title=Song cover.mp3
# Sound that starts 1.5 s after the pictures.
ff -f lavfi -i testsrc=size=320x240:rate=25:duration=3 -itsoffset 1.5 -f lavfi -i sine=d=2 \
  -map 0 -map 1 -c:v mpeg4 -c:a libvorbis latesound.mkv
# Two audio tracks, 5.1 AC-3, a large H.264 picture without sound.
ff -f lavfi -i testsrc=size=320x240:rate=25:duration=2 -f lavfi -i sine=f=300:d=2 \
  -f lavfi -i sine=f=900:d=2 -map 0 -map 1 -map 2 -c:v mpeg4 -c:a aac twotracks.mkv
ff -f lavfi -i sine=d=2 -ac 6 -c:a ac3 surround.ac3
ff -f lavfi -i testsrc=size=1366x768:rate=25:duration=1 -c:v libx264 wide.mp4

formats="vcd svcd dvd 3gp avi flv ipod mkv mov mp4 ogg psp rm10 rm20 swf wmv m1v m2v aac ac3 mp2 mp3 wav wma"
for format in $formats; do
  "$cli" -f "$format" -o "out-$format" -j 2 ./*.mp4 ./*.mkv ./*.mp3 ./*.ac3 2>&1 |
    sed -n "s/^  failed /$format: failed /p" || true # a failed file gives exit status 1
done
echo "Turned pictures (width x height as stored; 360 x 640 or the preset's size):"
for output in out-*/phone*; do
  size=$(ffprobe -v error -select_streams v:0 -show_entries stream=width,height,display_aspect_ratio \
    -of csv=p=0 "$output" 2>/dev/null || true)
  [ -n "$size" ] && echo "  $output: $size"
done
echo "Late sound (seconds from the start of the file to the tone; 1.5 expected):"
for output in out-*/latesound*; do
  onset=$(ffmpeg -i "$output" -map 0:a:0 -af silencedetect=n=-40dB:d=0.3 -f null - 2>&1 |
    grep -o 'silence_end: [0-9.]*' | head -1 | cut -d' ' -f2 || true)
  echo "  $output: ${onset:-no sound}"
done
