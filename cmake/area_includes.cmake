# The include rules of the source folders: which areas' headers (img/<area>/...) the sources of a
# folder may include, and where that is declared. The test vorn_area_includes
# (cmake/check_area_includes.cmake) holds every folder to its rule:
# - img/<area>: the area and the areas its CMakeLists.txt links (PUBLIC or PRIVATE); scifio/ alike;
# - tests/cpp/<area>: those of img/<area> (not what they link in turn) and the areas of
#   vorn_<area>_test_deps in tests/cpp/CMakeLists.txt; tests/cpp/support: vorn_support_test_deps;
# - python/, tests/pymodule/ and benchmarks/cpp/: the areas their targets link (`vorn` is every area);
# - fuzz/: the areas of the fuzz build (VORN_FUZZ_AREAS in the top CMakeLists.txt).

# vorn_include_rule(<folder> <where declared> <area>...): the sources of <folder> (relative to the
# source tree) may include the headers of these areas.
function(vorn_include_rule folder declared)
  string(MAKE_C_IDENTIFIER "${folder}" id)
  set_property(GLOBAL APPEND PROPERTY VORN_INCLUDE_FOLDERS "${folder}")
  set_property(GLOBAL PROPERTY VORN_INCLUDE_AREAS_${id} ${ARGN})
  set_property(GLOBAL PROPERTY VORN_INCLUDE_DECLARED_${id} "${declared}")
endfunction()

# vorn_linked_areas(<out> <target>...): the areas these targets link directly; `vorn` is all of them.
function(vorn_linked_areas out)
  set(areas "")
  foreach(target IN LISTS ARGN)
    get_target_property(libs ${target} LINK_LIBRARIES)
    foreach(lib IN LISTS libs)
      if(lib STREQUAL "vorn")
        list(APPEND areas ${VORN_AREAS})
      elseif(lib MATCHES "^vorn_(.+)$" AND CMAKE_MATCH_1 IN_LIST VORN_AREAS)
        list(APPEND areas ${CMAKE_MATCH_1})
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES areas)
  set(${out} ${areas} PARENT_SCOPE)
endfunction()

# vorn_include_rule_of_targets(<folder> <where declared>): the rule of a folder whose sources may
# include what the targets defined in the calling CMakeLists.txt link.
function(vorn_include_rule_of_targets folder declared)
  get_property(targets DIRECTORY PROPERTY BUILDSYSTEM_TARGETS)
  vorn_linked_areas(areas ${targets})
  vorn_include_rule("${folder}" "${declared}" ${areas})
endfunction()

# vorn_write_include_rules(<file>): the rules as a CMake script for the check: VORN_CHECK_AREAS (the
# areas in order), VORN_INCLUDE_FOLDERS, and per folder (as a C identifier <id>)
# VORN_INCLUDE_AREAS_<id> and VORN_INCLUDE_DECLARED_<id>.
function(vorn_write_include_rules file)
  get_property(folders GLOBAL PROPERTY VORN_INCLUDE_FOLDERS)
  set(text "set(VORN_CHECK_AREAS ${VORN_AREAS})\nset(VORN_INCLUDE_FOLDERS ${folders})\n")
  foreach(folder IN LISTS folders)
    string(MAKE_C_IDENTIFIER "${folder}" id)
    get_property(areas GLOBAL PROPERTY VORN_INCLUDE_AREAS_${id})
    get_property(declared GLOBAL PROPERTY VORN_INCLUDE_DECLARED_${id})
    string(APPEND text "set(VORN_INCLUDE_AREAS_${id} ${areas})\nset(VORN_INCLUDE_DECLARED_${id} \"${declared}\")\n")
  endforeach()
  file(WRITE "${file}" "${text}")
endfunction()
