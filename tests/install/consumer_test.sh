#!/usr/bin/env bash
# Installs the build into a scratch prefix, then builds and runs a small host project against the
# installed tree twice: through find_package(qx_zlmk) and through pkg-config.
#   consumer_test.sh BUILD_DIR SOURCE_DIR
# and configures a project that takes the source tree in with add_subdirectory.
set -euo pipefail
build="$1"
src="$2"
work="$(mktemp -d /tmp/qx-consumer-XXXXXX)"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"

cmake --install "$build" --prefix "$prefix" >/dev/null
for f in lib/libqx_zlmk.so lib/cmake/qx_zlmk/qx_zlmkConfig.cmake lib/pkgconfig/qx_zlmk.pc include/qx/zlmk/qxZlmk.h \
  bin/qxzlmk-host; do
  [ -e "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done
soname="$(readelf -d "$prefix/lib/libqx_zlmk.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')"
[ -n "$soname" ] && [ -e "$prefix/lib/$soname" ] || { echo "no SONAME link: '$soname'"; exit 1; }

expect='keys api.secret rtmp.port'
# Through the CMake package, in a project that knows nothing of the source tree or GTest.
cross=()
if [ -n "${QX_TOOLCHAIN_FILE:-}" ]; then
  cross=(-DCMAKE_TOOLCHAIN_FILE="$QX_TOOLCHAIN_FILE")
  export QX_FIND_ROOT_EXTRA="$prefix"
fi
cmake -S "$src/tests/install/consumer" -B "$work/cmake-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_BUILD_TYPE=Release "${cross[@]}" >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; exit 1; }
cmake --build "$work/cmake-build" >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
out="$(LD_LIBRARY_PATH="$prefix/lib" ${QX_TEST_EMULATOR:-} "$work/cmake-build/consumer")"
echo "$out" | grep -q "$expect" || { echo "find_package consumer printed: $out"; exit 1; }
echo "$out" | grep -q "tick ok" || { echo "find_package consumer printed: $out"; exit 1; }

# Through pkg-config.
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"
# shellcheck disable=SC2086
${QX_TEST_CXX:-c++} -std=c++17 "$src/tests/install/consumer/main.cpp" -o "$work/pc-consumer" \
  $(pkg-config --cflags --libs qx_zlmk)
out="$(LD_LIBRARY_PATH="$prefix/lib" ${QX_TEST_EMULATOR:-} "$work/pc-consumer")"
echo "$out" | grep -q "$expect" || { echo "pkg-config consumer printed: $out"; exit 1; }
# The source tree taken in by add_subdirectory: every library and the host are there, the tests are
# not (configured only: building it again would double the suite's time).
cmake -S "$src/tests/install/subdir" -B "$work/subdir-build" -G Ninja -DQX_TREE="$src" "${cross[@]}" \
  >"$work/subdir.log" 2>&1 || { cat "$work/subdir.log"; exit 1; }
echo "consumer: find_package and pkg-config builds run; add_subdirectory configures"
