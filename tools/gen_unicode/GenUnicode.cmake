# Generates Unicode range tables at build time with tools/gen_unicode.
#
#   include(${CMAKE_SOURCE_DIR}/tools/gen_unicode/GenUnicode.cmake)
#   trv_unicode_tables(OUTPUT unicode_tables.inc TABLES nd kIdStart=prop:XID_Start)
#   trv_library(NAME trv_x SOURCES x.cpp ${CMAKE_CURRENT_BINARY_DIR}/unicode_tables.inc ...)
#
# OUTPUT is relative to the current build folder, which every package has on its include path,
# so x.cpp writes #include "unicode_tables.inc" where CodeRange is visible. TABLES are the
# generator's table arguments (see tools/gen_unicode/main.cpp).
function(trv_unicode_tables)
  cmake_parse_arguments(A "" "OUTPUT" "TABLES" ${ARGN})
  if(NOT A_OUTPUT OR NOT A_TABLES)
    message(FATAL_ERROR "trv_unicode_tables needs OUTPUT and TABLES")
  endif()
  if(NOT IS_ABSOLUTE ${A_OUTPUT})
    set(A_OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${A_OUTPUT})
  endif()
  add_custom_command(
    OUTPUT ${A_OUTPUT}
    COMMAND gen_unicode ${A_OUTPUT} ${A_TABLES}
    DEPENDS gen_unicode
    COMMENT "Generating Unicode tables ${A_OUTPUT}"
    VERBATIM)
endfunction()
