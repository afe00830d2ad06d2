#!/usr/bin/env bash
# Builds the parser fuzz targets with clang (libFuzzer + ASan + UBSan) and
# runs each for a while, starting from the committed corpus
# (tests/fuzz/corpus/<target>/) and the hostile fixtures. Crashes land in
# fuzz-out/<target>/; add them to tests/fixtures/hostile/ (or the corpus, for
# the resume record) once fixed: the ctest entries fuzz_replay.<target> replay
# both folders in every test run.
#   tests/fuzz/run.sh [seconds per target]   (default 60)
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds="${1:-60}"
build=build/fuzz
out=fuzz-out

# The core library with coverage instrumentation for the fuzzer.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSKYRELM_SANITIZE=ON -DSKYRELM_TESTS=OFF \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" >/dev/null
cmake --build "$build" --target skyrelm_engine

libs="$(pkg-config --libs libcurl openssl zlib minizip libarchive)"
mkdir -p "$out"
for target in manifest server_list resume image; do
  if [ "$target" = image ]; then
    # The image decoders stand alone (libpng only, no GL): built from source.
    clang++-14 -std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
      -Icore $(pkg-config --cflags libpng) tests/fuzz/fuzz_image.cpp core/TEX/TEX_image.cpp \
      $(pkg-config --libs libpng) -o "$build/fuzz_image"
  else
  clang++-14 -std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -Icore -I. "tests/fuzz/fuzz_${target}.cpp" \
    "$build/libskyrelm_engine.a" "$build/libskyrelm_net.a" "$build/libskyrelm_base.a" $libs -lpthread \
    -o "$build/fuzz_${target}"
  fi
  corpus="$out/${target}/corpus"
  mkdir -p "$corpus" "$out/${target}/crashes"
  cp -n tests/fuzz/corpus/${target}/* "$corpus/"
  cp -n tests/fixtures/hostile/${target}/* "$corpus/" 2>/dev/null || true
  echo "fuzz_${target}: ${seconds} s"
  TMPDIR=/dev/shm ASAN_OPTIONS="detect_leaks=1" "$build/fuzz_${target}" "$corpus" -max_total_time="$seconds" -max_len=8192 \
    -artifact_prefix="$out/${target}/crashes/" -print_final_stats=1 2>&1 | tail -n 12
done
