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
  cmake/KrelAddEngine.cmake
  cmake/krel_engine.map.in
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/KrelEngineHost)

# The template engine as an out-of-tree project: copy the folder, build.
if(KREL_BUILD_EXAMPLES)
  install(FILES engines/template/template_engine.cpp DESTINATION ${CMAKE_INSTALL_DATADIR}/krel/template)
  install(FILES engines/template/CMakeLists.installed.txt DESTINATION ${CMAKE_INSTALL_DATADIR}/krel/template
          RENAME CMakeLists.txt)
endif()
