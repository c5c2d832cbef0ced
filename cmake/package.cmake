# The Debian package (cpack -G DEB): the library, the reference vendor
# libraries with the profiler, and the launcher, in a folder of their own
# (KX_PACKAGE_ROOT, /usr/lib/openclwrapper: lib64/libOpenCL.so.1, bin/kxprof and
# the vendor root vendor/) where they never replace the
# system loader's files; /usr/bin/kxprof leads to the launcher, which finds
# the rest relative to itself. Its files are the install component "deb",
# left out of a plain cmake --install.
if(NOT KX_PACKAGE_ROOT MATCHES "^/usr/")
  message(FATAL_ERROR "KX_PACKAGE_ROOT (${KX_PACKAGE_ROOT}) must lie below /usr")
endif()
file(RELATIVE_PATH kx_package_dir /usr ${KX_PACKAGE_ROOT})
set(KX_PACKAGE_MAINTAINER "openclwrapper developers <openclwrapper@example.org>" CACHE STRING
    "The Maintainer field of the Debian package")

set(kx_library_permissions OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(TARGETS OpenCL_packaged LIBRARY DESTINATION ${kx_package_dir}/lib64 NAMELINK_SKIP
        PERMISSIONS ${kx_library_permissions} COMPONENT deb EXCLUDE_FROM_ALL)
install(TARGETS kx_reference_dvk_packaged kx_host_driver LIBRARY DESTINATION ${kx_package_dir}/vendor/lib64
        PERMISSIONS ${kx_library_permissions} COMPONENT deb EXCLUDE_FROM_ALL)
install(TARGETS kx_reference_tools_packaged LIBRARY DESTINATION ${kx_package_dir}/vendor/lib64/egl
        PERMISSIONS ${kx_library_permissions} COMPONENT deb EXCLUDE_FROM_ALL)
install(TARGETS kxprof_packaged RUNTIME DESTINATION ${kx_package_dir}/bin COMPONENT deb EXCLUDE_FROM_ALL)

# /usr/bin/kxprof, a relative link to the launcher.
file(RELATIVE_PATH kx_launcher_link /usr/bin ${KX_PACKAGE_ROOT}/bin/kxprof)
file(MAKE_DIRECTORY ${KX_PACKAGE_STAGE}/links)
file(CREATE_LINK ${kx_launcher_link} ${KX_PACKAGE_STAGE}/links/kxprof SYMBOLIC)
install(FILES ${KX_PACKAGE_STAGE}/links/kxprof DESTINATION bin COMPONENT deb EXCLUDE_FROM_ALL)

# The manual page, made from the launcher's own --help (run under the
# emulator in a cross build).
add_custom_command(OUTPUT ${KX_PACKAGE_STAGE}/kxprof.1.gz
                   COMMAND bash ${PROJECT_SOURCE_DIR}/cmake/kxprof_man.sh ${KX_PACKAGE_STAGE}/kxprof.1.gz
                           ${PROJECT_VERSION} ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:kxprof_packaged>
                   DEPENDS kxprof_packaged ${PROJECT_SOURCE_DIR}/cmake/kxprof_man.sh
                   COMMENT "Making the launcher's manual page")
add_custom_target(kx_package_files ALL DEPENDS ${KX_PACKAGE_STAGE}/kxprof.1.gz)
install(FILES ${KX_PACKAGE_STAGE}/kxprof.1.gz DESTINATION share/man/man1 PERMISSIONS ${kx_library_permissions}
        COMPONENT deb EXCLUDE_FROM_ALL)

# What Debian asks of every package's documentation folder.
string(TIMESTAMP kx_changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${KX_PACKAGE_STAGE}/changelog @ONLY)
add_custom_command(OUTPUT ${KX_PACKAGE_STAGE}/changelog.gz
                   COMMAND gzip -9nc ${KX_PACKAGE_STAGE}/changelog > ${KX_PACKAGE_STAGE}/changelog.gz
                   DEPENDS ${KX_PACKAGE_STAGE}/changelog)
add_custom_target(kx_package_changelog ALL DEPENDS ${KX_PACKAGE_STAGE}/changelog.gz)
install(FILES ${KX_PACKAGE_STAGE}/changelog.gz ${PROJECT_SOURCE_DIR}/cmake/debian/copyright
        DESTINATION share/doc/openclwrapper PERMISSIONS ${kx_library_permissions} COMPONENT deb EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME openclwrapper)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};deb;/")
set(CPACK_STRIP_FILES ON)
# Stripped as Debian's own tools strip: without the compiler's .comment.
set(CPACK_KX_STRIP ${CMAKE_STRIP})
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/package_strip.cmake)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KX_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "OpenCL front library of a mobile GPU stack, with its profiler")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "The libOpenCL.so.1 of the openclwrapper stack, with the reference vendor
libraries that run it over the machine's own OpenCL platform, the
reference tools library (a GPU profiler) and the launcher kxprof, which
runs any OpenCL program through the stack with the profiler on.

Everything lives in /usr/lib/openclwrapper, apart from the system's
OpenCL loader, which it leaves in place.")
# The compute driver serves the machine's OpenCL platforms (an ICD).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "pocl-opencl-icd | opencl-icd")
if(CMAKE_CROSSCOMPILING)
  # dpkg-shlibdeps reads the host's package database, which holds no arm64
  # libraries: the libraries these files need, as the native build's
  # dpkg-shlibdeps finds them (the test compares both packages).
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= 11)")
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)
