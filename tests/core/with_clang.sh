#!/usr/bin/env bash
# The text helpers' suite built by clang as well, unoptimised and optimised:
# the UTF-8 check's vector code leans on compiler intrinsics, whose builtins
# differ between compilers in ways that compile without a warning.
# Usage: with_clang.sh CLANGXX SOURCE_DIR WORK_DIR
set -euo pipefail
cxx=$1 src=$2 work=$3
mkdir -p "$work"
for level in -O0 -O2; do
    "$cxx" -std=c++23 "$level" -Wall -Wextra -Wpedantic -Werror -I"$src/src" \
        "$src/tests/core/text_test.cpp" "$src/src/core/text.cpp" \
        -lgtest -lgtest_main -lfmt -pthread -o "$work/text_test$level"
    "$work/text_test$level" --gtest_brief=1
done
