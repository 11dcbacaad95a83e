# Cross-build for 32-bit ARM (Debian armhf) against a private sysroot made by
# `scripts/setup --arch armhf`; tests run under qemu-arm.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

if(NOT QX_ARMHF_SYSROOT)
  if(DEFINED ENV{QX_ARMHF_SYSROOT})
    set(QX_ARMHF_SYSROOT $ENV{QX_ARMHF_SYSROOT})
  else()
    set(QX_ARMHF_SYSROOT $ENV{HOME}/.cache/qx-armhf/sysroot)
  endif()
endif()
set(QX_ARMHF_SYSROOT ${QX_ARMHF_SYSROOT} CACHE PATH "armhf sysroot")
# try_compile projects re-read this file; hand them the sysroot.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QX_ARMHF_SYSROOT)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_SYSROOT ${QX_ARMHF_SYSROOT})
set(CMAKE_FIND_ROOT_PATH ${QX_ARMHF_SYSROOT})
# Further roots to find packages in, e.g. an installed tree of the module for a consumer build.
if(DEFINED ENV{QX_FIND_ROOT_EXTRA})
  list(APPEND CMAKE_FIND_ROOT_PATH $ENV{QX_FIND_ROOT_EXTRA})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(ENV{PKG_CONFIG_SYSROOT_DIR} ${QX_ARMHF_SYSROOT})
set(ENV{PKG_CONFIG_LIBDIR}
    "${QX_ARMHF_SYSROOT}/usr/lib/arm-linux-gnueabihf/pkgconfig:${QX_ARMHF_SYSROOT}/usr/share/pkgconfig")

# Test binaries, and every child process a test starts, run under the emulator.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L ${QX_ARMHF_SYSROOT})
