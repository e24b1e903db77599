#!/bin/sh
# Checks that the tools the native suites (tests/native) build and run with
# are there, before CMake is run: CMake, a C++ compiler, GoogleTest, and
# binutils' nm and objdump, which the export and instruction tests read the
# built library with.  Prints one line per missing piece with the Debian
# package that brings it, then the command that installs them all, and exits
# 1; prints nothing and exits 0 when all are there.
#
#   sh tools/native_deps.sh
#
# CXX is the compiler CMake will take, as it does: $CXX, else c++.

cxx=${CXX:-c++}
missing=""
packages=""

lack() {
  missing="$missing
  $1: Debian package $2"
  packages="$packages $2"
}

command -v cmake >/dev/null 2>&1 || lack "CMake (no cmake command)" cmake
if command -v "$cxx" >/dev/null 2>&1; then
  # The header is what a missing libgtest-dev shows first; the preprocessor
  # alone finds it without compiling GoogleTest's templates.
  printf '#include <gtest/gtest.h>\n' |
    "$cxx" -std=c++17 -E -x c++ - >/dev/null 2>&1 ||
    lack "GoogleTest ($cxx finds no gtest/gtest.h)" libgtest-dev
else
  lack "a C++ compiler (no $cxx command)" g++
fi
for tool in nm objdump; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    lack "binutils (no $tool command)" binutils
    break
  fi
done

if [ -n "$missing" ]; then
  echo "The native tests need tools this machine lacks:$missing"
  echo "On Debian or Ubuntu, install them with:"
  echo "  sudo apt-get install$packages"
  exit 1
fi
