# Warnings and floating-point settings shared by every target of the project.
# -ffp-contract=off keeps sums bit-identical across machines and builds (no implicit FMA);
# no -march=native: vector kernels choose their instruction set at run time.
add_library(vorn_options INTERFACE)
target_compile_options(vorn_options INTERFACE
  -Wall -Wextra -Wno-unused-parameter
  -ffp-contract=off
  "-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/="
)
# Source positions in messages and log lines read img/<unit>.cpp (and tests/cpp/<unit>_test.cpp),
# whatever the unit's area: with g++ the last matching prefix map wins, so these come after the
# one above.
foreach(area IN LISTS VORN_AREAS)
  target_compile_options(vorn_options INTERFACE
    "-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/img/${area}/=img/"
    "-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/tests/cpp/${area}/=tests/cpp/")
endforeach()
# ccache with a base_dir (one cache shared by several checkouts) hands the compiler the paths under
# it relative to the folder the command runs in, the build folder with Ninja: the same maps for
# those paths.
file(RELATIVE_PATH vorn_source_from_build "${CMAKE_BINARY_DIR}" "${PROJECT_SOURCE_DIR}")
string(REGEX REPLACE "/$" "" vorn_source_from_build "${vorn_source_from_build}")
if(vorn_source_from_build)
  target_compile_options(vorn_options INTERFACE "-fmacro-prefix-map=${vorn_source_from_build}/=")
  foreach(area IN LISTS VORN_AREAS)
    target_compile_options(vorn_options INTERFACE
      "-fmacro-prefix-map=${vorn_source_from_build}/img/${area}/=img/"
      "-fmacro-prefix-map=${vorn_source_from_build}/tests/cpp/${area}/=tests/cpp/")
  endforeach()
endif()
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
