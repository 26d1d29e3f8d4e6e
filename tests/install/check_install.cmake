# Run by ctest: install, build the consumer against the prefix, run it.
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  message(STATUS "${out}")
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(header krel/rpc/rpc_record.h krel/client/request_builder.h krel/client/tensor_description.h
               krel/engine_command_schema.h krel/platform/status.h krel/platform/mutex.h)
  if(NOT EXISTS ${prefix}/include/${header})
    message(FATAL_ERROR "not installed: include/${header}")
  endif()
endforeach()
# The man pages, where man finds them under the prefix (MANPATH=PREFIX/share/man).
string(REPLACE "," ";" man_pages "${MAN_PAGES}")
foreach(page IN LISTS man_pages)
  if(NOT EXISTS ${prefix}/${MAN_DIR}/man1/${page}.1)
    message(FATAL_ERROR "not installed: ${MAN_DIR}/man1/${page}.1")
  endif()
endforeach()
run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/build -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=Release)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
run(${WORK_DIR}/build/record_consumer)
run(${WORK_DIR}/build/request_consumer)

# The engine author's way, as engines/README.md gives it: the installed
# template folder built as it is, with no build type named.
set(template ${WORK_DIR}/template)
file(COPY ${prefix}/share/krel/template/ DESTINATION ${template}/src)
run(${CMAKE_COMMAND} -S ${template}/src -B ${template}/build -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${prefix})
run(${CMAKE_COMMAND} --build ${template}/build)
file(STRINGS ${template}/build/CMakeCache.txt build_type REGEX "^CMAKE_BUILD_TYPE:")
if(NOT build_type STREQUAL "CMAKE_BUILD_TYPE:STRING=Release")
  message(FATAL_ERROR "krel_add_engine left the build type at '${build_type}', not Release")
endif()
set(engine ${template}/build/libmy_engine.so)
execute_process(COMMAND nm -D --defined-only ${engine} RESULT_VARIABLE rc OUTPUT_VARIABLE symbols)
string(REGEX REPLACE "[0-9a-f]+ [A-Za-z] " "" symbols "${symbols}")
if(NOT rc EQUAL 0 OR NOT symbols STREQUAL "Create_Template\n")
  message(FATAL_ERROR "the engine exports more than its creator (${rc}):\n${symbols}")
endif()
# It runs, under the installed krel with no host, and through a private one.
foreach(transport --in-process --private-host)
  execute_process(COMMAND ${prefix}/bin/krel run ${transport} --lib ${engine} --type Template
                          --input ${SAMPLES_DIR}/astronaut.png
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "^brightPixels: [0-9]+\n$")
    message(FATAL_ERROR "krel run ${transport} on the out-of-tree engine (${rc}):\n${out}\n${err}")
  endif()
endforeach()
# And its test, krel_add_engine_test: the installed krel check-engine passes,
# with the key the template answers named by EXPECT.
get_filename_component(cmake_bin ${CMAKE_COMMAND} DIRECTORY)
execute_process(COMMAND ${cmake_bin}/ctest --test-dir ${template}/build -N -V OUTPUT_VARIABLE listed)
string(REGEX REPLACE "[\n ]+" " " listed "${listed}")  # ctest wraps long commands
if(NOT listed MATCHES "/bin/krel \"check-engine\" [^:]* \"--expect\" \"brightPixels\"")
  message(FATAL_ERROR "krel_add_engine_test(... EXPECT brightPixels) does not pass --expect:\n${listed}")
endif()
run(${cmake_bin}/ctest --test-dir ${template}/build --output-on-failure --no-tests=error)
# Its install rule puts it where the package keeps the engines
# (KREL_ENGINES_DIR), and from there it passes the installed check-engine.
run(${CMAKE_COMMAND} --install ${template}/build)
set(installed_engine ${prefix}/lib/krel/engines/libmy_engine.so)
if(NOT EXISTS ${installed_engine})
  message(FATAL_ERROR "cmake --install of the template did not put the engine at ${installed_engine}")
endif()
execute_process(COMMAND ${prefix}/bin/krel check-engine --lib ${installed_engine} --type Template
                        --expect brightPixels
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out MATCHES "PASS process: answered {\"brightPixels\": \"[0-9]+\"}\n.*12 of 12 checks passed")
  message(FATAL_ERROR "krel check-engine on the installed engine (${rc}):\n${out}\n${err}")
endif()
# For a debugger, as engines/README.md says: the Release default has no
# debug information, and a named build type stands, Debug giving it.
set(debug_tree ${template}/build-debug)
run(${CMAKE_COMMAND} -S ${template}/src -B ${debug_tree} -G ${GENERATOR} -DCMAKE_CXX_COMPILER=${CXX}
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=Debug)
run(${CMAKE_COMMAND} --build ${debug_tree})
set(debug_info "")
foreach(library ${engine} ${debug_tree}/libmy_engine.so)
  execute_process(COMMAND readelf -S --wide ${library} OUTPUT_VARIABLE sections)
  string(FIND "${sections}" " .debug_info " at)
  if(at EQUAL -1)
    list(APPEND debug_info none)
  else()
    list(APPEND debug_info some)
  endif()
endforeach()
if(NOT debug_info STREQUAL "none;some")
  message(FATAL_ERROR "debug information of the Release and the Debug engine: ${debug_info}, not none;some")
endif()
