# Warnings and floating-point settings shared by every target of the project.
# -ffp-contract=off keeps sums bit-identical across machines and builds (no implicit FMA);
# no -march=native: vector kernels choose their instruction set at run time.
add_library(vorn_options INTERFACE)
target_compile_options(vorn_options INTERFACE
  -Wall -Wextra -Wno-unused-parameter
  -ffp-contract=off
)
# Source positions in messages and log lines read img/<unit>.cpp (and tests/cpp/<unit>_test.cpp),
# whatever the unit's area: with g++ the last matching prefix map wins, so the area maps come after
# the root's. The compiler may see a source by its absolute path or, when ccache rewrites paths under
# its base_dir, by its path relative to the build folder: both spellings are mapped.
file(RELATIVE_PATH vorn_source_from_build "${PROJECT_BINARY_DIR}" "${PROJECT_SOURCE_DIR}")
string(REGEX REPLACE "/+$" "" vorn_source_from_build "${vorn_source_from_build}")
set(vorn_source_prefixes "${PROJECT_SOURCE_DIR}")
if(vorn_source_from_build AND NOT IS_ABSOLUTE "${vorn_source_from_build}")
  list(APPEND vorn_source_prefixes "${vorn_source_from_build}")
endif()
foreach(prefix IN LISTS vorn_source_prefixes)
  target_compile_options(vorn_options INTERFACE "-fmacro-prefix-map=${prefix}/=")
endforeach()
foreach(area IN LISTS VORN_AREAS)
  foreach(prefix IN LISTS vorn_source_prefixes)
    target_compile_options(vorn_options INTERFACE
      "-fmacro-prefix-map=${prefix}/img/${area}/=img/"
      "-fmacro-prefix-map=${prefix}/tests/cpp/${area}/=tests/cpp/")
  endforeach()
endforeach()
target_compile_definitions(vorn_options INTERFACE QT_NO_KEYWORDS)
if(VORN_SANITIZE)
  target_compile_options(vorn_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                                -fno-sanitize-recover=undefined)
  target_link_options(vorn_options INTERFACE -fsanitize=address,undefined)
endif()
if(VORN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VORN_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  target_compile_options(vorn_options INTERFACE -fsanitize=fuzzer-no-link,address -fno-omit-frame-pointer)
  target_link_options(vorn_options INTERFACE -fsanitize=address)
endif()
