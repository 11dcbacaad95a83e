#!/usr/bin/env bash
# Builds the Debian packages of a build folder with CPack and checks what each one holds.
#   packages_test.sh BUILD_DIR ARCH
set -euo pipefail
build="$1"
arch="$2"
rm -rf "$build/packages"
(cd "$build" && cpack -G DEB >/dev/null)
fail=0
check() { # package-glob file...
  local deb
  deb="$(ls "$build"/packages/$1_*_"$arch".deb 2>/dev/null | head -1)"
  if [ -z "$deb" ]; then echo "no package $1 for $arch"; fail=1; return; fi
  shift
  local list
  list="$(dpkg-deb -c "$deb" | awk '{print $6}')"
  for f in "$@"; do
    echo "$list" | grep -qx "./usr/$f" || { echo "$(basename "$deb") lacks $f"; fail=1; }
  done
}
check libqx-zlmk0 lib/libqx_zlmk.so.0 lib/libqx_zlmk_av.so.1
check libqx-zlmk-dev lib/libqx_zlmk.so include/qx/zlmk/qxZlmk.h include/qx/zlmk/qx_zlmk_xml.h \
  lib/cmake/qx_zlmk/qx_zlmkConfig.cmake lib/pkgconfig/qx_zlmk.pc
check libqx-zlmk-platform lib/libqx_osal.so lib/libqx_log.so include/qx/osal/qx_executor.h
check qxzlmk-host bin/qxzlmk-host
# The runtime package holds the library and nothing for development.
if dpkg-deb -c "$build"/packages/libqx-zlmk0_*_"$arch".deb | awk '{print $6}' | grep -q 'include/\|\.so$'; then
  echo "libqx-zlmk0 holds development files"; fail=1
fi
exit $fail
