# Embedded resources: every file under resources/ is linked into the program
# and found by its file name ("RESOURCE:" + name, see core/files/resources.h).
# The bytes go in through the assembler's .incbin, so large fonts cost nothing
# at configure time; the table is regenerated when the file list changes.
enable_language(ASM)
file(GLOB_RECURSE SKYRELM_RESOURCE_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/resources/*)
list(FILTER SKYRELM_RESOURCE_FILES EXCLUDE REGEX "/(NOTICE|README[^/]*)$")
list(SORT SKYRELM_RESOURCE_FILES)

# Files embedded from the build machine rather than from resources/: the
# interface fonts come from Debian packages, so the repository holds no font
# files. Entries are resource name, system path, package.
set(SKYRELM_SYSTEM_RESOURCES
  "DejaVuSans.ttf" "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf" "fonts-dejavu-core"
  "DejaVuSansBold.ttf" "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf" "fonts-dejavu-core"
  "DroidSansFallbackFull.ttf" "/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf" "fonts-droid-fallback")
set(_names "")
set(_paths "")
foreach(f ${SKYRELM_RESOURCE_FILES})
  get_filename_component(_name ${f} NAME)
  list(APPEND _names ${_name})
  list(APPEND _paths ${f})
endforeach()
list(LENGTH SKYRELM_SYSTEM_RESOURCES _n)
math(EXPR _last "${_n} - 1")
foreach(_k RANGE 0 ${_last} 3)
  math(EXPR _kp "${_k} + 1")
  math(EXPR _kq "${_k} + 2")
  list(GET SKYRELM_SYSTEM_RESOURCES ${_k} _name)
  list(GET SKYRELM_SYSTEM_RESOURCES ${_kp} _path)
  list(GET SKYRELM_SYSTEM_RESOURCES ${_kq} _package)
  if(NOT EXISTS ${_path})
    message(FATAL_ERROR "The resource ${_name} is built from ${_path}, which is missing: "
                        "install the Debian package ${_package} (scripts/setup.sh does).")
  endif()
  list(APPEND _names ${_name})
  list(APPEND _paths ${_path})
endforeach()

set(_asm "${CMAKE_BINARY_DIR}/generated/resources_blob.S")
set(_tab "${CMAKE_BINARY_DIR}/generated/resources_table.cpp")
set(_asm_text "\t.section .rodata\n")
set(_decl "")
set(_rows "")
set(_i 0)
foreach(_name ${_names})
  list(GET _paths ${_i} f)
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
set_source_files_properties(${_asm} PROPERTIES OBJECT_DEPENDS "${_paths}")
set(SKYRELM_RESOURCE_SOURCES ${_asm} ${_tab})
