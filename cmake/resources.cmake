# Embedded resources: every file under resources/ is linked into the program
# and found by its file name ("RESOURCE:" + name, see core/files/resources.h).
# The bytes go in through the assembler's .incbin, so large fonts cost nothing
# at configure time; the table is regenerated when the file list changes.
enable_language(ASM)
file(GLOB_RECURSE SKYRELM_RESOURCE_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/resources/*)
list(FILTER SKYRELM_RESOURCE_FILES EXCLUDE REGEX "/(NOTICE|README[^/]*)$")
list(SORT SKYRELM_RESOURCE_FILES)

set(_asm "${CMAKE_BINARY_DIR}/generated/resources_blob.S")
set(_tab "${CMAKE_BINARY_DIR}/generated/resources_table.cpp")
set(_asm_text "\t.section .rodata\n")
set(_decl "")
set(_rows "")
set(_i 0)
foreach(f ${SKYRELM_RESOURCE_FILES})
  get_filename_component(_name ${f} NAME)
  string(APPEND _asm_text "\t.global skyrelm_res_${_i}_begin\n\t.global skyrelm_res_${_i}_end\n\t.balign 16\nskyrelm_res_${_i}_begin:\n\t.incbin \"${f}\"\nskyrelm_res_${_i}_end:\n\t.byte 0\n")
  string(APPEND _decl "extern const unsigned char skyrelm_res_${_i}_begin[];\nextern const unsigned char skyrelm_res_${_i}_end[];\n")
  string(APPEND _rows "    {\"${_name}\", skyrelm_res_${_i}_begin, skyrelm_res_${_i}_end},\n")
  math(EXPR _i "${_i} + 1")
endforeach()
string(APPEND _asm_text "\t.section .note.GNU-stack,\"\",@progbits\n")
file(CONFIGURE OUTPUT ${_asm} CONTENT "${_asm_text}" @ONLY)
file(CONFIGURE OUTPUT ${_tab} CONTENT "// Generated from resources/ by cmake/resources.cmake.
#include <cstddef>
extern \"C\" {
${_decl}}
struct skyrelm_resource_row { const char* name; const unsigned char* begin; const unsigned char* end; };
extern const skyrelm_resource_row skyrelm_resource_rows[] = {
${_rows}    {nullptr, nullptr, nullptr},
};
" @ONLY)
set_source_files_properties(${_asm} PROPERTIES OBJECT_DEPENDS "${SKYRELM_RESOURCE_FILES}")
set(SKYRELM_RESOURCE_SOURCES ${_asm} ${_tab})
