# Install rules, the CMake package, the pkg-config file and the Debian packages.
#
# Components:
#   runtime   libqx_zlmk.so.N and its plugins (what a device ships)
#   dev       the exported headers, the SONAME link, the CMake package and the pkg-config file
#   platform  the stand-ins of the device's platform libraries (libqx_osal, libqx_log) and their
#             headers; a device has its own and installs these only for development
#   host      qxzlmk-host, the demo device host
include(CMakePackageConfigHelpers)

set(QX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/qx_zlmk)

if(TARGET qx_zlmk)
  install(TARGETS qx_zlmk EXPORT qx_zlmkTargets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
  # The libavformat plugin, opened from beside the module on first use.
  install(TARGETS qx_zlmk_av LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_SKIP)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/qx DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
  install(EXPORT qx_zlmkTargets NAMESPACE qx_zlmk:: DESTINATION ${QX_CMAKE_DIR} COMPONENT dev)
endif()

install(TARGETS qx_osal qx_log qx_asio EXPORT qx_zlmkPlatformTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT platform NAMELINK_COMPONENT platform)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/include/qx DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        COMPONENT platform)
install(EXPORT qx_zlmkPlatformTargets NAMESPACE qx_zlmk:: DESTINATION ${QX_CMAKE_DIR} COMPONENT platform)

if(TARGET qxzlmk-host)
  install(TARGETS qxzlmk-host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT host)
  # The host finds the module beside it in an installed tree as in the build tree.
  set_property(TARGET qxzlmk-host APPEND PROPERTY INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
endif()

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/qx_zlmkConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/qx_zlmkConfig.cmake INSTALL_DESTINATION ${QX_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/qx_zlmkConfigVersion.cmake VERSION ${PROJECT_VERSION}
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/qx_zlmkConfig.cmake ${PROJECT_BINARY_DIR}/qx_zlmkConfigVersion.cmake
        DESTINATION ${QX_CMAKE_DIR} COMPONENT dev)

file(RELATIVE_PATH QX_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(${PROJECT_SOURCE_DIR}/cmake/qx_zlmk.pc.in ${PROJECT_BINARY_DIR}/qx_zlmk.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/qx_zlmk.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# ---- Debian packages (cpack -G DEB in the build folder) ----
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  set(QX_DEB_ARCH armhf)
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE QX_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET)
  if(NOT QX_DEB_ARCH)
    set(QX_DEB_ARCH amd64)
  endif()
endif()
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qx-zlmk)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "qx_zlmk team")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "In-process media server module for embedded video devices")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev platform host)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${QX_DEB_ARCH})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libqx-zlmk${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libqx-zlmk-dev)
set(CPACK_DEBIAN_PLATFORM_PACKAGE_NAME libqx-zlmk-platform)
set(CPACK_DEBIAN_HOST_PACKAGE_NAME qxzlmk-host)
# Dependencies named by hand: dpkg-shlibdeps cannot read a cross-built library without the target's
# dpkg database.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libssl3, libjsoncpp25, libyuv0, libturbojpeg0, libstdc++6, libc6")
# FFmpeg only for the plugin, which the module opens when a source needs it.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS "libavformat59, libavcodec59, libavutil57")
# The libavformat plugin beside the library is opened only when a stream needs it (pulled RTSP/HLS,
# recorded-file playback); a device without those sources needs no FFmpeg libraries.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS "libavformat59, libavcodec59, libavutil57")
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
    "libqx-zlmk${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION}), libjsoncpp-dev, libasio-dev, libconcurrentqueue-dev")
set(CPACK_DEBIAN_PLATFORM_PACKAGE_DEPENDS "libstdc++6, libc6")
set(CPACK_DEBIAN_HOST_PACKAGE_DEPENDS
    "libqx-zlmk${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION}), libqx-zlmk-platform (= ${PROJECT_VERSION}), ffmpeg")
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_BINARY_DIR}/packages)
include(CPack)
