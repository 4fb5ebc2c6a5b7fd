# Checks that every folder of the code includes only what its layer may
# (README, "Layout"): each #include "..." of the project's own files is
# matched against the table below, and every one out of place is named.
#   cmake -DSOURCE_DIR=<checkout> -P check_include_layers.cmake
# It reads the sources only, so it needs no build.

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "usage: cmake -DSOURCE_DIR=<checkout> -P check_include_layers.cmake")
endif()

# Files that belong to a layer below their folder's, until the folders are
# rearranged: the schema types (columns, cells, rows, summaries, sketches)
# that the store keeps and the sources fill, below the store; the guarded
# cell, a primitive every room may use, below state/ and location/ alike; the
# entry's header, which reaches every command and the daemon, with the
# entry. A file named here belongs to its group before any folder.
set(file_groups source/types collector/state/guarded collector/entry)
set(files_source/types source/schema.hpp source/schema.cpp source/summary.hpp source/summary.cpp
    source/sketch.hpp source/sketch.cpp)
set(files_collector/state/guarded collector/state/guarded.hpp)
set(files_collector/entry collector/entry.hpp collector/entry.cpp collector/main.cpp)

# The layers, longest prefix first: a file belongs to the first whose
# folder holds it. "collector" is the root's own files (the configuration,
# its editing, the program's name and version).
set(layers
  collector/data_dir collector/state collector/location collector/enrolment collector/store_care collector/report
  collector/fleet collector/pages collector/commands collector/daemon
  collector
  core/store core platform source proto)

# What each layer may include besides itself.
set(below_collector platform core core/store source/types source proto collector collector/state/guarded)
set(allowed_platform "")
set(allowed_core platform)
set(allowed_source/types platform core)
set(allowed_core/store platform core source/types)
set(allowed_source platform core core/store source/types)
set(allowed_proto "")
set(allowed_collector platform core core/store source/types source proto)
set(allowed_collector/state/guarded platform core)
# data_dir/ (the data directory's files, their locks and the acting user)
# sits under state/, which holds the types of configuration and location it
# shares; location/ is above neither but for the guarded cell.
set(allowed_collector/data_dir ${below_collector})
set(allowed_collector/state ${below_collector} collector/data_dir collector/location)
set(allowed_collector/location ${below_collector} collector/data_dir)
set(allowed_collector/enrolment ${below_collector} collector/data_dir collector/state)
# store_care/ (a damaged store confirmed, mended, carried, moved aside) serves
# the daemon and status alike.
set(allowed_collector/store_care ${below_collector} collector/data_dir collector/state collector/enrolment)
set(allowed_collector/report ${below_collector} collector/data_dir collector/state collector/enrolment)
set(allowed_collector/fleet ${below_collector} collector/data_dir collector/state collector/enrolment
    collector/location)
set(allowed_collector/pages ${below_collector} collector/data_dir collector/state collector/enrolment
    collector/location collector/report)
set(allowed_collector/commands ${below_collector} collector/data_dir collector/state collector/enrolment
    collector/store_care collector/report)
set(everything platform core core/store source/types source proto collector collector/state/guarded
    collector/data_dir collector/state collector/location collector/enrolment collector/store_care
    collector/report collector/fleet collector/pages collector/commands collector/daemon)
set(allowed_collector/daemon ${everything})
set(allowed_collector/entry ${everything})


# The layer of a path relative to the checkout, in `out`; empty when the
# path is none of the project's.
function(layer_of path out)
  foreach(group IN LISTS file_groups)
    list(FIND files_${group} ${path} at)
    if(NOT at EQUAL -1)
      set(${out} ${group} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  foreach(layer IN LISTS layers)
    if(path STREQUAL layer OR path MATCHES "^${layer}/")
      set(${out} ${layer} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()

set(faults "")
file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR}
  ${SOURCE_DIR}/platform/*.?pp ${SOURCE_DIR}/core/*.?pp ${SOURCE_DIR}/source/*.?pp ${SOURCE_DIR}/collector/*.?pp)
foreach(file IN LISTS sources)
  layer_of(${file} own)
  file(STRINGS ${SOURCE_DIR}/${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([^\"]+)\".*" "\\1" included "${line}")
    layer_of(${included} theirs)
    if(theirs STREQUAL "" OR theirs STREQUAL own)
      continue()
    endif()
    list(FIND allowed_${own} ${theirs} at)
    if(at EQUAL -1)
      string(REPLACE ";" ", " may "${allowed_${own}}")
      if(may STREQUAL "")
        set(may "nothing")
      endif()
      list(APPEND faults "${file} includes ${included}: ${own} may include only itself and ${may}")
    endif()
  endforeach()
endforeach()

if(faults)
  list(LENGTH faults count)
  string(REPLACE ";" "\n  " listed "${faults}")
  message(FATAL_ERROR "${count} include(s) out of their layer (README, Layout):\n  ${listed}")
endif()
list(LENGTH sources checked)
message(STATUS "${checked} files include only their own layer and those it may")
