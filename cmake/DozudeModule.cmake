# dozude_module(NAME DEPS <modules and libraries>...)
# One static library per folder under src/, built from every source in that folder.
# Dependencies are PUBLIC so that a module sees exactly the layers it states and those below.
function(dozude_module NAME)
  cmake_parse_arguments(M "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER _src EXCLUDE REGEX "/main\\.cpp$")
  # Sources under plugin/ are built into a plugin library of their own (dozude_plugin below).
  list(FILTER _src EXCLUDE REGEX "/plugin/")
  if(NOT _src)
    set(_empty ${CMAKE_BINARY_DIR}/empty_module_${NAME}.cpp)
    file(WRITE ${_empty} "// module ${NAME} has no sources yet\n")
    set(_src ${_empty})
  endif()
  add_library(${NAME} STATIC ${_src})
  add_library(dozude::${NAME} ALIAS ${NAME})
  target_include_directories(${NAME} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${NAME} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
  dozude_warnings(${NAME})
  # One precompiled header serves every module: a header per target cost about 100 MB and a compile each.
  target_precompile_headers(${NAME} REUSE_FROM dozude_pch)
endfunction()

# The target whose precompiled header the modules reuse (it must be built with the same flags).
function(dozude_pch_target)
  file(WRITE ${CMAKE_BINARY_DIR}/dozude_pch.cpp "// holds the shared precompiled header of the modules\n")
  add_library(dozude_pch STATIC ${CMAKE_BINARY_DIR}/dozude_pch.cpp)
  target_link_libraries(dozude_pch PUBLIC nlohmann_json::nlohmann_json fmt::fmt)
  dozude_warnings(dozude_pch)
  target_precompile_headers(dozude_pch PRIVATE <nlohmann/json.hpp> <string> <vector> <filesystem>)
endfunction()

function(dozude_warnings TARGET)
  target_compile_options(${TARGET} PRIVATE -Wall -Wextra -Werror -Wno-missing-field-initializers
    # GCC 12 reports false positives on inlined std::string copies at -O2 and above.
    $<$<CXX_COMPILER_ID:GNU>:-Wno-stringop-overflow -Wno-restrict -Wno-array-bounds>)
endfunction()

# Plugins are loaded at run time from the "plugins" folder beside the executable (platform/plugins.hpp).
set(DOZUDE_PLUGIN_OUTPUT_DIR ${CMAKE_BINARY_DIR}/src/app/plugins)

# dozude_plugin(NAME SOURCES <files> DEPS <libraries> [HOST_SYMBOLS])
# A shared library "lib<NAME>.so" that the program opens on first use, so that the libraries it brings are
# neither mapped nor initialised by a process that does not need them. Only its entry point is exported.
# HOST_SYMBOLS: the plugin calls functions of the executable (which then exports its symbols); without it,
# every symbol must resolve at link time.
function(dozude_plugin NAME)
  cmake_parse_arguments(P "HOST_SYMBOLS" "" "SOURCES;DEPS" ${ARGN})
  add_library(${NAME} MODULE ${P_SOURCES})
  set_target_properties(${NAME} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${DOZUDE_PLUGIN_OUTPUT_DIR}
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${NAME} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${NAME} PRIVATE ${P_DEPS})
  if(NOT P_HOST_SYMBOLS)
    target_link_options(${NAME} PRIVATE -Wl,--no-undefined)
  endif()
  dozude_warnings(${NAME})
  set_property(GLOBAL APPEND PROPERTY DOZUDE_PLUGINS ${NAME})
endfunction()
