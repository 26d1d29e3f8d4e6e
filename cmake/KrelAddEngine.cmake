# krel_add_engine(NAME TYPE SOURCES file... [LIBS library...])
#
# Builds the engine library libNAME.so for the service type TYPE the way the
# engines of this project are built: a MODULE, C++17, every symbol hidden, a
# version script that leaves only the creator Create_TYPE in the dynamic
# symbol table, --no-undefined (a symbol nobody defines is a link error, not
# a failed init), linked against the shared engine server and the buffer
# library. LIBS are linked privately too.
#
# krel_add_engine_test(NAME [CONFIG K=V]... [INPUT IMAGE] [EXPECT KEY...])
#
# Registers a CTest test "NAME.check-engine" that runs `krel check-engine` on
# the library (a private krel-host, the checklist of `krel check-engine
# --help`); it passes when every check passes. EXPECT names the keys every
# successful Process reply must hold (--expect).
#
# Included by find_package(KrelEngineHost), which also sets KREL_ENGINES_DIR
# and KREL_MODELS_DIR (KrelEngineHostConfig.cmake); a project that sets no
# build type gets Release (single-configuration generators), which gives a
# debugger no symbols: -DCMAKE_BUILD_TYPE=Debug or RelWithDebInfo for one.
include_guard(GLOBAL)

set(_KREL_ENGINE_MAP_IN ${CMAKE_CURRENT_LIST_DIR}/krel_engine.map.in)

if(NOT KREL_ENGINE_HOST_SOURCE_TREE AND NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE Release CACHE STRING "Build type (Release unless chosen: engines run optimised)" FORCE)
endif()

# The version script of `target`, exporting `exports` (a list of symbol
# patterns), written next to the target's build files.
function(krel_engine_version_script target exports)
  set(KREL_ENGINE_EXPORTS "")
  foreach(_export IN LISTS exports)
    string(APPEND KREL_ENGINE_EXPORTS "${_export};")
  endforeach()
  set(_map ${CMAKE_CURRENT_BINARY_DIR}/${target}.map)
  configure_file(${_KREL_ENGINE_MAP_IN} ${_map} @ONLY)
  set(_no_undefined -Wl,--no-undefined)
  if(DEFINED KREL_NO_UNDEFINED)
    set(_no_undefined ${KREL_NO_UNDEFINED})  # the source tree leaves it out under sanitizers
  endif()
  target_link_options(${target} PRIVATE ${_no_undefined} -Wl,--version-script=${_map})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${_map})
endfunction()

function(krel_add_engine name type)
  cmake_parse_arguments(PARSE_ARGV 2 ARG "" "" "SOURCES;LIBS")
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "krel_add_engine(${name} ${type} SOURCES ...): no source files")
  endif()
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "krel_add_engine(${name} ${type}): unexpected ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT type MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
    message(FATAL_ERROR "krel_add_engine: the type '${type}' must be a C identifier (its creator is Create_${type})")
  endif()
  add_library(${name} MODULE ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES
    CXX_STANDARD 17 CXX_STANDARD_REQUIRED ON CXX_EXTENSIONS OFF
    CXX_VISIBILITY_PRESET hidden C_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
    KREL_ENGINE_TYPE ${type})
  target_link_libraries(${name} PRIVATE krel::engine_server krel::buffer ${ARG_LIBS})
  krel_engine_version_script(${name} "Create_${type}")
endfunction()

# A macro, so that enable_testing() acts in the calling directory (CTest reads
# the tests of directories that enabled them).
macro(krel_add_engine_test)
  enable_testing()
  _krel_add_engine_test(${ARGV})
endmacro()

function(_krel_add_engine_test name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "INPUT" "CONFIG;EXPECT")
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "krel_add_engine_test(${name}): unexpected ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  get_target_property(_type ${name} KREL_ENGINE_TYPE)
  if(NOT _type)
    message(FATAL_ERROR "krel_add_engine_test(${name}): not an engine made by krel_add_engine")
  endif()
  if(KREL_TOOL)
    set(_tool ${KREL_TOOL})
  else()
    find_program(_tool krel REQUIRED)
  endif()
  set(_args check-engine --lib $<TARGET_FILE:${name}> --type ${_type})
  foreach(_entry IN LISTS ARG_CONFIG)
    list(APPEND _args --config ${_entry})
  endforeach()
  if(ARG_INPUT)
    list(APPEND _args --input ${ARG_INPUT})
  endif()
  foreach(_key IN LISTS ARG_EXPECT)
    list(APPEND _args --expect ${_key})
  endforeach()
  add_test(NAME ${name}.check-engine COMMAND ${_tool} ${_args})
endfunction()
