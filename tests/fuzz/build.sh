#!/bin/sh
# Builds the fuzz targets with libFuzzer and AddressSanitizer (not part of make test):
#   qparse_fuzz        statements given to the parser and carried out
#   dictionary_fuzz    any bytes as a dictionary file, opened and walked
#   engine_files_fuzz  damaged data and key files, opened read-only and walked
#   csv_load_fuzz      any bytes as the CSV file of orvandel load
#   lock_table_fuzz    any values written into the mapped lock table of a shared session
#   tests/fuzz/build.sh [build-dir]        then: <build-dir>/<target> CORPUS tests/fuzz/regressions/<target>
# `make fuzz` runs them all (tests/fuzz/run.sh). The parsed statements are carried out, and
# output statements create the files they name: run qparse_fuzz in a scratch directory as an
# unprivileged user, for example
#   setpriv --reuid=nobody --regid=nogroup --clear-groups <build-dir>/qparse_fuzz CORPUS
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out=${1:-"$root/build-fuzz"}
jobs=${JOBS:-4}
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -g -O1"
cmake -S "$root" -B "$out/libs" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DKESTRUNE_TESTS=OFF -DCMAKE_BUILD_TYPE=Debug \
      -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" >/dev/null
mkdir -p "$out/libs/generated"
cmake --build "$out/libs" -j"$jobs" --target libkestrune liborvandel orvandel_tool >/dev/null
link() {
    clang++ -std=c++20 -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer -g -O1 \
            -DKESTRUNE_SOURCE_DIR="\"$root\"" \
            -I"$root/include" -I"$root/src" -I"$root/tools" -I"$root/tests" -I"$root/tests/unit" \
            -I"$out/libs/generated" "$here/$1.cc" "$out/libs/tools/orvandel/liborvandel_tool.a" \
            "$out/libs/libkestrune.a" "$out/libs/liborvandel.a" -lpthread -ldl -o "$out/$1"
    echo "$out/$1"
}
for target in qparse_fuzz dictionary_fuzz engine_files_fuzz csv_load_fuzz lock_table_fuzz; do link $target; done
