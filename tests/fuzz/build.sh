#!/bin/sh
# Builds the qparse fuzz target with libFuzzer and AddressSanitizer (not part of make test).
#   tests/fuzz/build.sh [build-dir]        then: <build-dir>/qparse_fuzz tests/fuzz/regressions
# The parsed statements are carried out, and output statements create the files they name: run
# the target in a scratch directory as an unprivileged user, for example
#   setpriv --reuid=nobody --regid=nogroup --clear-groups <build-dir>/qparse_fuzz CORPUS
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out=${1:-"$root/build-fuzz"}
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -g -O1"
cmake -S "$root" -B "$out/libs" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DKESTRUNE_TESTS=OFF -DCMAKE_BUILD_TYPE=Debug \
      -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" >/dev/null
mkdir -p "$out/libs/generated"
cmake --build "$out/libs" -j6 --target libkestrune liborvandel >/dev/null
clang++ -std=c++20 -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer -g -O1 \
        -I"$root/include" -I"$root/src" -I"$root/tests/unit" -I"$out/libs/generated" \
        "$here/qparse_fuzz.cc" "$out/libs/libkestrune.a" "$out/libs/liborvandel.a" -lpthread -ldl \
        -o "$out/qparse_fuzz"
echo "$out/qparse_fuzz"
