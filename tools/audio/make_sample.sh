#!/usr/bin/env bash
# Makes samples/speech_en.mp3, the bundled English speech clip: one sentence
# spoken by espeak-ng (22050 Hz mono), encoded by FFmpeg's libmp3lame at
# 32 kbit/s, without metadata, so that a rerun with the same tools gives the
# same bytes.
set -euo pipefail
cd "$(dirname "$0")/../.."
sentence="Vesper turns audio files into mono sixteen bit samples, ready for speech recognition on the device."
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
espeak-ng -v en-us -s 160 -w "$work/speech.wav" "$sentence"
mkdir -p samples
ffmpeg -v error -y -i "$work/speech.wav" -ac 1 -ar 22050 -c:a libmp3lame -b:a 32k \
  -map_metadata -1 -fflags +bitexact -flags:a +bitexact samples/speech_en.mp3
ffprobe -v error -show_entries format=duration,size,bit_rate:stream=sample_rate,channels,codec_name \
  -of default=noprint_wrappers=1 samples/speech_en.mp3
