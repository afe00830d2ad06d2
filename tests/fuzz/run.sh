#!/usr/bin/env bash
# Builds the parser fuzz targets with clang (libFuzzer + ASan + UBSan) and
# runs each for a while, starting from the hostile fixtures and a few good
# files. Crashes land in fuzz-out/<target>/; add them to
# tests/fixtures/hostile/ once fixed.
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
cmake --build "$build" --target skyrelm_core

libs="$(pkg-config --libs libcurl openssl zlib minizip)"
mkdir -p "$out"
for target in manifest server_list resume image; do
  if [ "$target" = image ]; then
    # The image decoders stand alone (libpng only, no GL): built from source.
    clang++-14 -std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
      -Icore $(pkg-config --cflags libpng) tests/fuzz/fuzz_image.cpp core/TEX/TEX_image.cpp \
      $(pkg-config --libs libpng) -o "$build/fuzz_image"
  else
  clang++-14 -std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -Icore "tests/fuzz/fuzz_${target}.cpp" "$build/libskyrelm_core.a" $libs -lpthread \
    -o "$build/fuzz_${target}"
  fi
  corpus="$out/${target}/corpus"
  mkdir -p "$corpus" "$out/${target}/crashes"
  cp -n tests/fixtures/hostile/${target}/* "$corpus/" 2>/dev/null || true
  if [ "$target" = manifest ]; then
    printf 'I\n1004 version\nINSTALLER\nPRODUCT_KEY 1\nDISK 0\nDIR Resources/plugins/\nFILE 201 0 6 13 7 14 1.5 2 0cc175b9c0f1b6a831c399e269772661 a b.dll\nFILE 64 0 0 0 0 0 1 1 GONE a b.dll\n' >"$corpus/seed-1004.txt"
    printf 'A\r\n1000\r\nINSTALLER\r\nDIR Global Scenery/Earth nav data/+40-120/\r\nFILE 1 7 0 1 1 0cc175b9c0f1b6a831c399e269772661 +42-118.dsf\r\n' >"$corpus/seed-1000.txt"
  elif [ "$target" = image ]; then
    # A few small images made by ImageMagick (the tests need it anyway).
    for spec in "png24:$corpus/seed.png" "bmp3:$corpus/seed.bmp" "png8:$corpus/seed-palette.png" "png48:$corpus/seed16.png"; do
      convert -size 5x3 gradient:red-blue "$spec" 2>/dev/null || true
    done
  elif [ "$target" = resume ]; then
    printf 'I\n10 version\nRESUME\nRELEASE 10.00r1\nPLATFORM 3\nSOURCE 2\nSTARTED 2024-01-31T12:00:00Z\nCELLS 2\nCELL 6 13\nCELL 35 17\nEND\n' >"$corpus/seed-record.txt"
  else
    printf 'I\n1000\nSERVERS\nFINAL 10.00r1\nBETA 10.10b1\nDEMO d\nBETA_VERSION 3\nFINAL_INSTALLER_WIN a b c\nSERVER h:80\n/p/\nName\nENDOFLIST\n' >"$corpus/seed-list.txt"
  fi
  echo "fuzz_${target}: ${seconds} s"
  TMPDIR=/dev/shm ASAN_OPTIONS="detect_leaks=1" "$build/fuzz_${target}" "$corpus" -max_total_time="$seconds" -max_len=8192 \
    -artifact_prefix="$out/${target}/crashes/" -print_final_stats=1 2>&1 | tail -n 12
done
