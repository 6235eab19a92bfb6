# The Windows resources of brantel.exe (icon, version resource, manifest),
# compiled by windres, and the product facts that the installer takes from
# the same place. Included from app/ after the brantel target is defined.
if(NOT WIN32)
  return()
endif()
enable_language(RC)

# Task Manager and the file's properties show the description as the
# program's name, so it stays short.
set(BRANTEL_DESCRIPTION "Brantel")
set(BRANTEL_PUBLISHER "Brantel developers")
set(BRANTEL_COPYRIGHT "Copyright (C) Brantel developers")

set(BRANTEL_WIN_DIR ${PROJECT_SOURCE_DIR}/win)
foreach(part MAJOR MINOR PATCH TWEAK)
  set(v "${PROJECT_VERSION_${part}}")
  if(v STREQUAL "")
    set(v 0)
  endif()
  list(APPEND quad ${v})
endforeach()
list(JOIN quad "." BRANTEL_VERSION_QUAD)
list(JOIN quad "," BRANTEL_VERSION_COMMAS)

set(out ${CMAKE_BINARY_DIR}/win)
set(BRANTEL_MANIFEST ${out}/brantel.manifest)
configure_file(${BRANTEL_WIN_DIR}/brantel.manifest.in ${BRANTEL_MANIFEST} @ONLY)
configure_file(${BRANTEL_WIN_DIR}/brantel.rc.in ${out}/brantel.rc @ONLY)
configure_file(${BRANTEL_WIN_DIR}/product.nsh.in ${out}/product.nsh @ONLY)

# windres reads the icon and the manifest itself; CMake does not see them.
set_source_files_properties(${out}/brantel.rc PROPERTIES
  OBJECT_DEPENDS "${BRANTEL_WIN_DIR}/brantel.ico;${BRANTEL_MANIFEST};${BRANTEL_WIN_DIR}/resource.h")
target_sources(brantel PRIVATE ${out}/brantel.rc)
