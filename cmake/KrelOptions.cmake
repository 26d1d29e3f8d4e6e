# Warnings and sanitizers shared by every target of the project.
add_library(krel_build_flags INTERFACE)
add_library(krel::build_flags ALIAS krel_build_flags)
target_compile_options(krel_build_flags INTERFACE
  -Wall -Wextra -Werror -Wshadow -Wnon-virtual-dtor -Wformat=2 -Wno-unused-parameter)

# The thread-safety preset: clang checks every lock annotation
# (krel/platform/thread_annotations.h), and -Werror makes a miss fatal.
if(KREL_THREAD_SAFETY)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "KREL_THREAD_SAFETY needs clang")
  endif()
  target_compile_options(krel_build_flags INTERFACE -Wthread-safety -Wthread-safety-beta)
endif()

if(KREL_SANITIZE)
  string(REPLACE ";" "," _krel_san "${KREL_SANITIZE}")
  add_compile_options(-fsanitize=${_krel_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_krel_san})
  # gcc's flow analysis gives false "may be used uninitialized" reports inside
  # libstdc++ (std::regex, std::function) once sanitizers instrument the code.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(krel_build_flags INTERFACE -Wno-maybe-uninitialized)
  endif()
endif()

# Shared libraries link with --no-undefined so that a missing symbol is a
# link error, not a dlopen failure at a user's site. clang does not link its
# sanitizer runtimes into shared objects (the executable brings them), so the
# flag is dropped for clang sanitizer builds.
set(KREL_NO_UNDEFINED "-Wl,--no-undefined")
if(KREL_SANITIZE AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(KREL_NO_UNDEFINED "")
endif()

# krel_target_defaults(TARGET): the flags every project target gets.
function(krel_target_defaults target)
  target_link_libraries(${target} PRIVATE krel_build_flags)
endfunction()
