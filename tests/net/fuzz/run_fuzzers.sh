#!/bin/sh
# Builds the libFuzzer targets of the transport, the .cube reader, the MIDI binding reader, the preset
# readers, the clip-matches and mapping files, the audio link's intake and the feed frames and texts with
# clang (ASan + UBSan) and runs each one for a bounded time from the seed corpus. New inputs go to a
# scratch folder, never into the tree.
# Usage: run_fuzzers.sh [seconds per target, default 20] [scratch folder]
set -eu
SECONDS_EACH=${1:-20}
ROOT=$(cd "$(dirname "$0")/../../.." && pwd)
WORK=${2:-$ROOT/build-fuzz}
FUZZ=$ROOT/tests/net/fuzz
CXX=${FUZZ_CXX:-clang++}

if ! command -v "$CXX" >/dev/null 2>&1; then
    echo "run_fuzzers: $CXX not found" >&2
    exit 1
fi
mkdir -p "$WORK"
FLAGS="-std=c++20 -O1 -g -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -I$ROOT/engine -I$FUZZ"
# Everything but the entry point is the same for every target: compiled once. The targets reach
# into these libraries (the MIDI binding reader shares the protocol's address reader), so their
# whole folders are built, whatever files they gain.
OBJS=""
AUDIO=$ROOT/tests/audiolink/fuzz
for src in "$FUZZ/fuzz_targets.cpp" "$FUZZ/midi_target.cpp" "$FUZZ/preset_target.cpp" "$AUDIO/link_fuzz.cpp" \
    "$FUZZ/follow_target.cpp" "$ROOT"/engine/net/*.cpp "$ROOT"/engine/params/*.cpp \
    "$ROOT"/engine/rack/*.cpp "$ROOT"/engine/modulation/*.cpp "$ROOT"/engine/protocol/*.cpp "$ROOT"/engine/midi/*.cpp \
    "$ROOT"/engine/base/*.cpp "$ROOT"/engine/presets/*.cpp "$ROOT"/engine/sources/live_request.cpp "$ROOT"/engine/sources/fit_mode.cpp \
    "$ROOT"/engine/audiolink/*.cpp "$ROOT"/engine/matching/*.cpp \
    "$ROOT"/engine/sources/media_root.cpp "$ROOT"/engine/sources/feed_wire.cpp "$ROOT"/engine/sources/feed_decoder.cpp; do
    obj="$WORK/$(basename "$(dirname "$src")")_$(basename "$src" .cpp).o"
    # shellcheck disable=SC2086,SC2046
    "$CXX" $FLAGS $(pkg-config --cflags rtmidi) -c "$src" -o "$obj"
    OBJS="$OBJS $obj"
done
for pair in ${FUZZ_ONLY:-jsonObject:json_object jsonArray:json_array wsAssembler:ws_assembler cubeTable:cube_table midiBinding:midi_binding presetFile:preset_file clipMatches:clip_matches onkaFxFile:onka_fx audioLinkMessages:audio_link \
    feedFrame:feed_frame feedControl:feed_control}; do
    fn=${pair%%:*}
    name=${pair##*:}
    CORPUS=$FUZZ/corpus/$name
    DICT=
    if [ "$name" = audio_link ]; then
        CORPUS=$AUDIO/corpus
        DICT=-dict=$AUDIO/messages.dict
    fi
    # shellcheck disable=SC2086,SC2046
    "$CXX" $FLAGS -fsanitize=fuzzer -DVIREL_FUZZ_TARGET="$fn" "$FUZZ/libfuzzer_entry.cpp" $OBJS \
        $(pkg-config --libs rtmidi) -lcrypto -lturbojpeg -lpthread \
        -o "$WORK/fuzz_$name"
    rm -rf "$WORK/corpus_$name"
    mkdir -p "$WORK/corpus_$name" "$WORK/artifacts_$name"
    cp "$CORPUS/"* "$WORK/corpus_$name/"
    echo "== fuzz $name for ${SECONDS_EACH}s"
    # shellcheck disable=SC2086
    ASAN_OPTIONS=detect_leaks=1 "$WORK/fuzz_$name" -max_total_time="$SECONDS_EACH" -timeout=5 \
        -rss_limit_mb=1024 -max_len=4096 -print_final_stats=1 $DICT \
        -artifact_prefix="$WORK/artifacts_$name/" "$WORK/corpus_$name" 2>"$WORK/fuzz_$name.log" || {
        tail -n 40 "$WORK/fuzz_$name.log" >&2
        echo "run_fuzzers: $name found a failure; inputs in $WORK/artifacts_$name" >&2
        exit 1
    }
    grep -E '^(stat::number_of_executed_units|Done)' "$WORK/fuzz_$name.log" || true
done
