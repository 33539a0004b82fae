# SPDX-License-Identifier: Apache-2.0
# Installs the gc command, the library, its header and a CMake package, so that another project
# does find_package(gc CONFIG REQUIRED) and links gc::gc. The Python build installs only its module.
if(GC_PYTHON)
  return()
endif()
include(CMakePackageConfigHelpers)

if(GC_COMMAND)
  install(TARGETS gc RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(TARGETS gc_lib EXPORT gcTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY include/gc DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT gcTargets NAMESPACE gc:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/gc)

set(GC_CONFIG_CUDA ${GC_CUDA})
configure_package_config_file(cmake/gcConfig.cmake.in ${CMAKE_BINARY_DIR}/gcConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/gc)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/gcConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/gcConfig.cmake ${CMAKE_BINARY_DIR}/gcConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/gc)
