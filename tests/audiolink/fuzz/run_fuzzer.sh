#!/bin/sh
# Builds the audio link's libFuzzer target with clang (ASan + UBSan) and runs it for a bounded
# time from the seed corpus. New inputs go to a scratch folder, never into the tree.
# Usage: run_fuzzer.sh [seconds, default 20] [scratch folder]
set -eu
SECONDS_EACH=${1:-20}
ROOT=$(cd "$(dirname "$0")/../../.." && pwd)
WORK=${2:-$ROOT/build-fuzz}
FUZZ=$ROOT/tests/audiolink/fuzz
CXX=${FUZZ_CXX:-clang++}

if ! command -v "$CXX" >/dev/null 2>&1; then
    echo "run_fuzzer: $CXX not found" >&2
    exit 1
fi
mkdir -p "$WORK/corpus_audio_link" "$WORK/artifacts_audio_link"
# The core with everything it links: the JSON code, the link's client, the bus it writes into
# and the protocol helpers it shares.
SOURCES=$(ls "$ROOT"/engine/audiolink/*.cpp "$ROOT"/engine/net/*.cpp "$ROOT"/engine/modulation/*.cpp \
    "$ROOT"/engine/params/*.cpp "$ROOT"/engine/protocol/*.cpp "$ROOT"/engine/rack/*.cpp)
# shellcheck disable=SC2086
"$CXX" -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
    -I"$ROOT/engine" -I"$FUZZ" "$FUZZ/libfuzzer_entry.cpp" "$FUZZ/link_fuzz.cpp" $SOURCES -lcrypto -lpthread \
    -o "$WORK/fuzz_audio_link"
cp "$FUZZ/corpus/"* "$WORK/corpus_audio_link/"
echo "== fuzz audio_link for ${SECONDS_EACH}s"
ASAN_OPTIONS=detect_leaks=1 "$WORK/fuzz_audio_link" -max_total_time="$SECONDS_EACH" -timeout=5 \
    -rss_limit_mb=1024 -max_len=4096 -print_final_stats=1 -dict="$FUZZ/messages.dict" \
    -artifact_prefix="$WORK/artifacts_audio_link/" "$WORK/corpus_audio_link" 2>"$WORK/fuzz_audio_link.log" || {
    tail -n 40 "$WORK/fuzz_audio_link.log" >&2
    echo "run_fuzzer: audio_link found a failure; inputs in $WORK/artifacts_audio_link" >&2
    exit 1
}
grep -E '^(stat::number_of_executed_units|Done)' "$WORK/fuzz_audio_link.log" || true
