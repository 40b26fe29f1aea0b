#!/bin/sh
# Builds the clip-file fuzzer with clang (ASan + UBSan) and runs it for a bounded time, seeded
# with tiny clips made here by the ffmpeg command line (clips are never kept in the tree).
# Usage: run_clip_fuzzer.sh [seconds, default 20] [scratch folder]
set -eu
SECONDS_EACH=${1:-20}
ROOT=$(cd "$(dirname "$0")/../../.." && pwd)
WORK=${2:-$ROOT/build-fuzz}
CXX=${FUZZ_CXX:-clang++}
SRC=$ROOT/engine/sources

if ! command -v "$CXX" >/dev/null 2>&1; then
    echo "run_clip_fuzzer: $CXX not found" >&2
    exit 1
fi
mkdir -p "$WORK"
# shellcheck disable=SC2046
"$CXX" -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -I"$ROOT/engine" \
    "$ROOT/tests/sources/fuzz/clip_file_fuzz.cpp" "$SRC/media_file.cpp" "$SRC/clip_decoder.cpp" \
    "$SRC/media_probe.cpp" "$SRC/media_library.cpp" "$SRC/media_root.cpp" "$ROOT/engine/net/json.cpp" \
    "$ROOT/engine/base/log.cpp" \
    $(pkg-config --cflags --libs libavformat libavcodec libswscale libavutil libturbojpeg) -lcrypto -lpthread \
    -o "$WORK/fuzz_clip_file"

CORPUS=$WORK/corpus_clip_file
rm -rf "$CORPUS"
mkdir -p "$CORPUS" "$WORK/artifacts_clip_file"
seed() {
    ffmpeg -nostdin -loglevel error -y -f lavfi -i color=c=red:s=16x16:r=5:d=0.4 "$@"
}
seed -c:v mjpeg "$CORPUS/mjpeg.avi"
seed -c:v libx264 -pix_fmt yuv420p "$CORPUS/h264.mp4"
seed -c:v mpeg2video -f mpegts "$CORPUS/mpeg2.ts"
seed -c:v libvpx-vp9 "$CORPUS/vp9.webm"

echo "== fuzz clip_file for ${SECONDS_EACH}s"
ASAN_OPTIONS=detect_leaks=1 "$WORK/fuzz_clip_file" -max_total_time="$SECONDS_EACH" -timeout=10 \
    -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 \
    -artifact_prefix="$WORK/artifacts_clip_file/" "$CORPUS" 2>"$WORK/fuzz_clip_file.log" || {
    tail -n 40 "$WORK/fuzz_clip_file.log" >&2
    echo "run_clip_fuzzer: clip_file found a failure; inputs in $WORK/artifacts_clip_file" >&2
    exit 1
}
grep -E '^(stat::number_of_executed_units|Done)' "$WORK/fuzz_clip_file.log" || true
