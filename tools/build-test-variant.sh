#!/usr/bin/env bash
# Builds the tests in one of the other configurations `make test` runs them in, each in its own folder:
#   asan     build-asan: AddressSanitizer + UBSan at -Og (UBSan off for the Beast files, see CMakeLists);
#            (-Og compiles in about two thirds of -O1's time, and the tests' run took about as long).
#            The build type is the default build's, so the tests' own objects, compiled there without
#            the sanitizers, are the same compile and come from the compiler cache (tests/CMakeLists.txt)
#   release  build-release: Release, -O3 without debug information (the default build is -O3 already;
#            this one is kept for a check by hand)
# Benchmarks are left out. With QD_FAKES_DIR set (tools/run-tests.sh sets it to the default build's),
# the tests use the fake agents found there and none are built (see tests/CMakeLists.txt); with QD_UI_FROM
# set to a build folder (run-tests.sh: the default build), the interface that folder built and embedded
# is compiled in, and Vite and the embedding do not run again (see CMakeLists.txt).
# JOBS limits the parallel compiles (default: all cores); TARGETS builds only those targets.
set -euo pipefail
cd "$(dirname "$0")/.."

variant=${1:?usage: build-test-variant.sh asan|release}
jobs=${JOBS:-$(nproc)}
# Make exports these; set them here too so a direct call shares the compiler cache the same way.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true} CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-12G}

case "$variant" in
  asan)
    dir=build-asan
    # No test of this build opens a window: the window module is left out (the window checks run the
    # default build under Xvfb).
    flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQD_SANITIZERS=address,undefined -DQD_BUILD_WINDOW=OFF)
    ;;
  release)
    dir=build-release
    flags=(-DCMAKE_BUILD_TYPE=Release -DQD_SANITIZERS=)
    ;;
  *)
    echo "unknown variant: $variant" >&2
    exit 2
    ;;
esac

cmake -S . -B "$dir" -G Ninja -DQD_BUILD_BENCH=OFF -DQD_FAKES_DIR="${QD_FAKES_DIR:-}" -DQD_UI_FROM="${QD_UI_FROM:-}" \
  "${flags[@]}" >/dev/null
cmake --build "$dir" -j "$jobs" ${TARGETS:+--target $TARGETS}
