#!/bin/sh
# Builds the MIDI binding libFuzzer target with clang (ASan + UBSan) and runs it for a bounded
# time from the seed corpus. New inputs go to a scratch folder, never into the tree.
# Usage: run_fuzzer.sh [seconds, default 20] [scratch folder]
set -eu
SECONDS_EACH=${1:-20}
ROOT=$(cd "$(dirname "$0")/../../.." && pwd)
WORK=${2:-$ROOT/build-fuzz}
FUZZ=$ROOT/tests/midi/fuzz
CXX=${FUZZ_CXX:-clang++}
E=$ROOT/engine

if ! command -v "$CXX" >/dev/null 2>&1; then
    echo "run_fuzzer: $CXX not found" >&2
    exit 1
fi
mkdir -p "$WORK"
"$CXX" -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -I"$E" -I"$FUZZ" \
    "$FUZZ/libfuzzer_entry.cpp" "$FUZZ/midi_fuzz.cpp" \
    "$E/midi/midi_bindings.cpp" "$E/midi/midi_json.cpp" "$E/net/json.cpp" \
    "$E/params/registry.cpp" "$E/params/param_state.cpp" \
    "$E/protocol/control.cpp" "$E/protocol/encode.cpp" "$E/rack/graph.cpp" \
    -o "$WORK/fuzz_midi_binding"
rm -rf "$WORK/corpus_midi_binding"
mkdir -p "$WORK/corpus_midi_binding" "$WORK/artifacts_midi_binding"
cp "$FUZZ/corpus/"* "$WORK/corpus_midi_binding/"
echo "== fuzz midi_binding for ${SECONDS_EACH}s"
ASAN_OPTIONS=detect_leaks=1 "$WORK/fuzz_midi_binding" -max_total_time="$SECONDS_EACH" -timeout=5 \
    -rss_limit_mb=1024 -max_len=4096 -print_final_stats=1 \
    -artifact_prefix="$WORK/artifacts_midi_binding/" "$WORK/corpus_midi_binding" 2>"$WORK/fuzz_midi_binding.log" || {
    tail -n 40 "$WORK/fuzz_midi_binding.log" >&2
    echo "run_fuzzer: midi_binding found a failure; inputs in $WORK/artifacts_midi_binding" >&2
    exit 1
}
grep -E '^(stat::number_of_executed_units|Done)' "$WORK/fuzz_midi_binding.log" || true
