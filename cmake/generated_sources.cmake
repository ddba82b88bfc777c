# Sources the build writes from a kernel body and a list, as small .cpp files in the area's build
# folder: the per-instruction-set units of a vector kernel and the explicit-instance units of a
# typed kernel. Each is compiled as it is written (compiler messages and debug info name it, e.g.
# build/img/transform/zimagewarp_avx2.cpp; source positions inside it read img/<unit>.cpp as the
# hand-written units' do) and added to the area's object library. The instruction-set options are
# set here and nowhere else.

set(VORN_GENERATED_TEMPLATES "${CMAKE_CURRENT_LIST_DIR}")

# The instruction sets a vector kernel is built for: the compile options of each (vector16, the
# 16-byte path, is the baseline's SSE2 and adds none) and the words its units describe it with.
set(VORN_ISA_OPTIONS_vector16 "")
set(VORN_ISA_OPTIONS_avx2 -mavx2)
set(VORN_ISA_OPTIONS_avx512 -mavx512f -mavx512bw)
set(VORN_ISA_TEXT_vector16 "the 16-byte path, built for the baseline instruction set")
set(VORN_ISA_TEXT_avx2 "AVX2, built with -mavx2 only")
set(VORN_ISA_TEXT_avx512 "AVX-512, built with -mavx512f -mavx512bw only")
# GCC 12 warns about the inputs that several AVX-512 intrinsics leave undefined on purpose.
set(VORN_ISA_PROLOGUE_avx512 [=[#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
]=])
# Kernels written as plain loops across columns ask for the full vectoriser cost model, which
# vectorises them at -O2 too (no reassociation: sums keep their order).
set(VORN_VECTORISE_OPTIONS "")
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(VORN_VECTORISE_OPTIONS -fvect-cost-model=dynamic)
endif()

# The voxel types' keys (img/core/voxeltype.h) by which instance units split the type list.
set(VORN_INSTANCE_KEYS_Bytes 1 2 4 8)
set(VORN_INSTANCE_KEYS_Format Unsigned Signed Float)
set(VORN_INSTANCE_TEXT_Bytes "{}-byte voxel types")
set(VORN_INSTANCE_TEXT_Format "{} voxel types")

# A unit is found from its name alone: no two sources under img/, hand-written or generated, share a
# base name. vorn_claim_source_name(<name>) records one and fails on a second.
function(vorn_claim_source_name name)
  get_property(names GLOBAL PROPERTY VORN_SOURCE_NAMES)
  if(name IN_LIST names)
    message(FATAL_ERROR "img/: two sources are named ${name}; unit names must be unique across areas")
  endif()
  set_property(GLOBAL APPEND PROPERTY VORN_SOURCE_NAMES "${name}")
endfunction()

# Writes the generated source <name> of the calling area from <template> (the variables of the
# caller's scope filled in; rewritten only when its text changes) and adds it to vorn_<area> with
# the compile options <options>. Its own source positions read img/<name>, as those of the area's
# hand-written units do (cmake/compile_options.cmake, which also tells why the relative path is
# mapped too): a unit's options come after its target's, and the last matching prefix map wins.
function(vorn_write_generated_source area name template options)
  vorn_claim_source_name("${name}")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${name}")
  configure_file("${VORN_GENERATED_TEMPLATES}/${template}" "${out}" @ONLY)
  target_sources(vorn_${area} PRIVATE "${out}")
  file(RELATIVE_PATH folder "${CMAKE_BINARY_DIR}" "${CMAKE_CURRENT_BINARY_DIR}")
  set_source_files_properties(
    "${out}" PROPERTIES COMPILE_OPTIONS
    "-fmacro-prefix-map=${CMAKE_CURRENT_BINARY_DIR}/=img/;-fmacro-prefix-map=${folder}/=img/;${options}")
endfunction()

# vorn_add_dispatched_sources(<area> <stem>_isa_p.h ISAS <isa>... [INCLUDES <header>...] [VECTORISE])
#
# One unit <stem>_<isa>.cpp per instruction set: <immintrin.h> and the area's INCLUDES (by default
# <stem>_simd_p.h, the kernel table's declarations) before the namespace vorn::simd::<isa>, inside
# which the kernel body is included, built with that instruction set's options (and the
# vectoriser's with VECTORISE). The run-time choice among the namespaces stays with the unit that
# declares them.
function(vorn_add_dispatched_sources area kernel)
  cmake_parse_arguments(PARSE_ARGV 2 arg "VECTORISE" "" "ISAS;INCLUDES")
  if(arg_UNPARSED_ARGUMENTS OR NOT arg_ISAS)
    message(FATAL_ERROR "vorn_add_dispatched_sources(${area} ${kernel}): expected ISAS <isa>... [INCLUDES <header>...] [VECTORISE]")
  endif()
  string(REGEX REPLACE "_isa_p\\.h$" "" stem "${kernel}")
  if(stem STREQUAL kernel)
    message(FATAL_ERROR "vorn_add_dispatched_sources: the kernel body ${kernel} must be named <unit>_isa_p.h")
  endif()
  if(NOT arg_INCLUDES)
    set(arg_INCLUDES "${stem}_simd_p.h")
  endif()
  set(VORN_KERNEL "img/${area}/${kernel}")
  set(VORN_INCLUDES "")
  foreach(header IN LISTS arg_INCLUDES)
    string(APPEND VORN_INCLUDES "#include \"img/${area}/${header}\"\n")
  endforeach()
  foreach(VORN_ISA IN LISTS arg_ISAS)
    if(NOT DEFINED VORN_ISA_TEXT_${VORN_ISA})
      message(FATAL_ERROR "vorn_add_dispatched_sources(${area} ${kernel}): unknown instruction set ${VORN_ISA}")
    endif()
    set(VORN_ISA_TEXT "${VORN_ISA_TEXT_${VORN_ISA}}")
    set(VORN_ISA_PROLOGUE "${VORN_ISA_PROLOGUE_${VORN_ISA}}")
    set(options ${VORN_ISA_OPTIONS_${VORN_ISA}})
    if(arg_VECTORISE)
      list(APPEND options ${VORN_VECTORISE_OPTIONS})
    endif()
    vorn_write_generated_source(${area} "${stem}_${VORN_ISA}.cpp" dispatched_source.cpp.in "${options}")
  endforeach()
endfunction()

# vorn_add_instance_sources(<area> <header> <instance macro> BY Bytes|Format NAME <prefix>
#                           [COMPILE_OPTIONS <option>...])
#
# One unit per value of the key (voxel sizes 1 2 4 8, or formats Unsigned Signed Float), named
# <prefix> and the value in lower case (kelppastepairs1.cpp, kelpsigneddistancemap_float.cpp): it
# includes <header> and expands <instance macro>(T), an explicit instantiation written at global
# scope, for the voxel types of that value, so a typed kernel's instances build in parallel.
function(vorn_add_instance_sources area header instance)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "BY;NAME" "COMPILE_OPTIONS")
  if(arg_UNPARSED_ARGUMENTS OR NOT arg_NAME OR NOT DEFINED VORN_INSTANCE_KEYS_${arg_BY})
    message(FATAL_ERROR "vorn_add_instance_sources(${area} ${header}): expected BY Bytes|Format NAME <prefix>")
  endif()
  set(VORN_HEADER "img/${area}/${header}")
  set(VORN_INSTANCE "${instance}")
  set(VORN_KEY "${arg_BY}")
  foreach(value IN LISTS VORN_INSTANCE_KEYS_${arg_BY})
    string(REPLACE "{}" "${value}" VORN_SELECTION "${VORN_INSTANCE_TEXT_${arg_BY}}")
    set(VORN_SELECTORS "")
    foreach(other IN LISTS VORN_INSTANCE_KEYS_${arg_BY})
      if(other STREQUAL value)
        string(APPEND VORN_SELECTORS "#define VORN_INSTANCES_OF_${other}(T) ${instance}(T)\n")
      else()
        string(APPEND VORN_SELECTORS "#define VORN_INSTANCES_OF_${other}(T)\n")
      endif()
    endforeach()
    string(TOLOWER "${value}" suffix)
    vorn_write_generated_source(${area} "${arg_NAME}${suffix}.cpp" instance_source.cpp.in "${arg_COMPILE_OPTIONS}")
  endforeach()
endfunction()
