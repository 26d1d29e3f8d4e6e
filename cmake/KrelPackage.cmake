# Installed CMake package: an engine or client author writes
#   find_package(KrelEngineHost REQUIRED)
#   target_link_libraries(my_engine PRIVATE krel::engine_server krel::buffer)
include(CMakePackageConfigHelpers)

install(EXPORT KrelEngineHostTargets
  NAMESPACE krel::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/KrelEngineHost)

configure_package_config_file(cmake/KrelEngineHostConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/KrelEngineHostConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/KrelEngineHost)
write_basic_package_version_file(
  ${CMAKE_CURRENT_BINARY_DIR}/KrelEngineHostConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/KrelEngineHostConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/KrelEngineHostConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/KrelEngineHost)
