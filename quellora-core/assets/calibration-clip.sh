#!/bin/sh
# Makes the calibration clip at build time with Debian's ffmpeg: about 20 s of
# WebM, VP8 320x180 at 60 fps and Opus stereo 48 kHz. Once a second the picture
# flashes white (100 ms) and a 1 kHz click (10 ms) sounds at the same instant;
# in between the picture is black and the sound silent.
set -eu
out=$1
tmp="$out.tmp.webm"
flash="lt(mod(t\,1)\,0.1)"
click="if(lt(mod(t\,1)\,0.01)\,0.9*sin(2*PI*1000*t)\,0)"
ffmpeg -nostdin -hide_banner -loglevel error -y \
  -f lavfi -i "color=c=black:s=320x180:r=60:d=20.008" \
  -f lavfi -i "aevalsrc=exprs=$click|$click:s=48000:d=20.008" \
  -vf "drawbox=x=0:y=0:w=iw:h=ih:color=white:t=fill:enable='$flash'" \
  -c:v libvpx -deadline realtime -cpu-used 16 -lag-in-frames 0 -threads 1 -b:v 300k -auto-alt-ref 0 -c:a libopus -b:a 96k \
  -map_metadata -1 -fflags +bitexact -flags:v +bitexact -flags:a +bitexact \
  -f webm "$tmp"
mv "$tmp" "$out"
