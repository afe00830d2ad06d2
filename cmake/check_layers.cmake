# Refuses an include that runs up the layers of cmake/layers.cmake (run by
# the build, see CMakeLists.txt, and by a test on planted violations):
#   - a unit of core/ includes only its own layer and the ones below;
#     nothing in core/ includes app/ or tools/;
#   - SDL and GL headers appear in core/ only in the window folders, and the
#     UI toolkit does not include the engine;
#   - app/ and tools/ include of the engine only the job record and the plain
#     value headers (SKYRELM_ENGINE_FACE); tools/ never include app/.
# An include is read in any of its forms: "installer/x.h", "core/installer/x.h"
# or a relative "../installer/x.h".
#   cmake -DSOURCE_DIR=<repo> [-DSTAMP=<file>] -P check_layers.cmake
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/layers.cmake")

# The layer of a path below core/ ("installer/ins_job.h"): 1-4, 5 for app/
# and tools/, 0 for anything else (system and library headers).
function(layer_of path out)
  string(REGEX MATCH "^[a-zA-Z_]+" folder "${path}")
  foreach(layer 1 2 3 4)
    if(folder IN_LIST SKYRELM_LAYER_${layer})
      set(${out} ${layer} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  if(folder MATCHES "^(app|tools)$")
    set(${out} 5 PARENT_SCOPE)
  else()
    set(${out} 0 PARENT_SCOPE)
  endif()
endfunction()

# The include as a path below core/ (or "app/...", "tools/..."): the "core/"
# form loses its prefix, a relative form is resolved from the including file.
function(normalise_include inc file out)
  if(inc MATCHES "^core/")
    string(REGEX REPLACE "^core/" "" inc "${inc}")
  elseif(inc MATCHES "^\\.\\.?/")
    get_filename_component(dir "${file}" DIRECTORY)
    get_filename_component(abs "${dir}/${inc}" ABSOLUTE)
    file(RELATIVE_PATH inc "${SOURCE_DIR}" "${abs}")
    string(REGEX REPLACE "^core/" "" inc "${inc}")
  endif()
  set(${out} "${inc}" PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE _files
  "${SOURCE_DIR}/core/*.h" "${SOURCE_DIR}/core/*.cpp"
  "${SOURCE_DIR}/app/*.h" "${SOURCE_DIR}/app/*.cpp"
  "${SOURCE_DIR}/tools/*.h" "${SOURCE_DIR}/tools/*.cpp")
set(_errors "")
foreach(f ${_files})
  file(RELATIVE_PATH rel "${SOURCE_DIR}" "${f}")
  string(REGEX MATCH "^[a-z]+" top "${rel}")
  if(top STREQUAL "core")
    string(REGEX REPLACE "^core/" "" below "${rel}")
    string(REGEX MATCH "^[a-zA-Z_]+" folder "${below}")
    layer_of("${below}" own)
  else()
    set(folder "${top}")
    set(own 5)
  endif()
  file(STRINGS "${f}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]+)[>\"].*$" "\\1" inc "${line}")
    if(inc MATCHES "^(SDL|GL/|GLES|EGL/)")
      if(top STREQUAL "core" AND NOT folder IN_LIST SKYRELM_WINDOW_FOLDERS)
        string(APPEND _errors "  ${rel}: window-system header <${inc}> outside the window folders of core/\n")
      endif()
      continue()
    endif()
    normalise_include("${inc}" "${f}" inc)
    layer_of("${inc}" wanted)
    if(top STREQUAL "core")
      if(wanted GREATER own)
        string(APPEND _errors "  ${rel} (layer ${own}) includes ${inc} (layer ${wanted})\n")
      elseif(folder IN_LIST SKYRELM_ENGINE_BLIND AND inc MATCHES "^installer/")
        string(APPEND _errors "  ${rel} includes ${inc}: the UI toolkit does not know the engine\n")
      endif()
    elseif(inc MATCHES "^installer/" AND NOT inc IN_LIST SKYRELM_ENGINE_FACE)
      string(APPEND _errors "  ${rel} includes ${inc}: front ends use the install run (installer/ins_run.h) and the value headers only\n")
    elseif(top STREQUAL "tools" AND inc MATCHES "^app/")
      string(APPEND _errors "  ${rel} includes ${inc}: a tool does not use the window program\n")
    endif()
  endforeach()
endforeach()

if(_errors)
  message(FATAL_ERROR "includes that run up the layers:\n${_errors}")
endif()
if(STAMP)
  file(TOUCH "${STAMP}")
endif()
