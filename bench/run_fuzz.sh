#!/usr/bin/env bash
# Builds the libFuzzer target over the tolerant parser and the payload reading with clang (address and
# undefined-behaviour sanitizers) and runs it for a bounded time.
#   bench/run_fuzz.sh [seconds]   (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_TO_RUN=${1:-60}
BUILD=${DOZUDE_FUZZ_BUILD_DIR:-build-fuzz}
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DDOZUDE_FUZZ=ON -DDOZUDE_BUILD_TESTS=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=undefined" >/dev/null
cmake --build "$BUILD" -j2 --target fuzz_action_payload
mkdir -p "$BUILD/fuzz-corpus"
# New inputs go to the first corpus folder; the seeds in bench/fuzz_corpus stay as they are.
exec "$BUILD/bench/fuzz_action_payload" -max_total_time="$SECONDS_TO_RUN" -max_len=65536 -timeout=10 \
  -rss_limit_mb=2048 -print_final_stats=1 "$BUILD/fuzz-corpus" bench/fuzz_corpus
