# cmake --install: the library with its link, the headers, the vendor root
# with the reference vendor libraries, a CMake package and a pkg-config file.
include(CMakePackageConfigHelpers)

install(TARGETS OpenCL_installed EXPORT openclwrapperTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Development)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/openclwrapper/kx/include/
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/openclwrapper)

# The library looks for its vendor root where this configuration installs it
# (KX_INSTALLED_VENDOR_ROOT, below the configured prefix by default).
file(RELATIVE_PATH kx_vendor_destination ${CMAKE_INSTALL_PREFIX} ${KX_INSTALLED_VENDOR_ROOT})
install(TARGETS kx_reference_dvk_installed kx_host_driver LIBRARY DESTINATION ${kx_vendor_destination}/lib64)
install(TARGETS kx_reference_tools_installed LIBRARY DESTINATION ${kx_vendor_destination}/lib64/egl)
install(TARGETS kxprof_installed RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(kx_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/openclwrapper)
install(EXPORT openclwrapperTargets NAMESPACE openclwrapper:: DESTINATION ${kx_package_dir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/openclwrapperConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/openclwrapperConfig.cmake INSTALL_DESTINATION ${kx_package_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/openclwrapperConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/openclwrapperConfig.cmake ${PROJECT_BINARY_DIR}/openclwrapperConfigVersion.cmake
        DESTINATION ${kx_package_dir})

configure_file(${PROJECT_SOURCE_DIR}/cmake/openclwrapper.pc.in ${PROJECT_BINARY_DIR}/openclwrapper.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/openclwrapper.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
