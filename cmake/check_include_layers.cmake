# Checks that every folder of the code includes only what its layer may
# (README, "Layout"): each #include "..." of the project's own files is
# matched against the table below, and every one out of place is named.
#   cmake -DSOURCE_DIR=<checkout> -P check_include_layers.cmake
# It reads the sources only, so it needs no build.

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "usage: cmake -DSOURCE_DIR=<checkout> -P check_include_layers.cmake")
endif()

# The layers, longest prefix first: a file belongs to the first whose
# folder holds it. "collector" is the root's own files (the configuration,
# its editing, the program's name and version).
set(layers
  collector/entry collector/console collector/process collector/service
  collector/data_dir collector/store_care collector/state collector/location collector/enrolment collector/report
  collector/fleet collector/pages/http collector/pages/setup collector/pages/onboard collector/commands
  collector/daemon collector
  core/store core/schema core
  platform
  source/builtin source/dish source/network source/host source
  proto)

# What each layer may include besides itself.
set(allowed_platform "")
set(allowed_core platform)
set(allowed_core/schema platform core)
set(allowed_core/store platform core core/schema)
# The source framework (the source interface, queries, column formats, the
# settings each built-in source is made with), the sources above it (the host
# and the dish; the network sources, whose ping ladder asks the dish), and
# the registry of the built-in ones above them all.
set(allowed_source platform core core/schema core/store)
set(allowed_source/host ${allowed_source} source)
set(allowed_source/dish ${allowed_source} source)
set(allowed_source/network ${allowed_source} source source/dish)
set(allowed_source/builtin ${allowed_source} source source/host source/dish source/network)
set(allowed_proto "")
set(below_collector platform core core/schema core/store source source/host source/dish source/network
    source/builtin proto)
set(allowed_collector ${below_collector})
# Beneath every other room of collector/: the console the commands talk
# through, the process's stop, the data directory's files and who acts on
# them. service/ (the run record, the daemons seen, the service's
# environment), store_care/ (the store's care, which a renewal's move makes
# the process's stop wait for) and state/ (the daemon's shared state, with
# the types of configuration and location it holds, and the store's care's
# context as its base) sit above them; location/ is above neither.
set(below_rooms ${below_collector} collector)
set(allowed_collector/console ${below_rooms})
set(allowed_collector/process ${below_rooms})
set(allowed_collector/data_dir ${below_rooms} collector/console)
set(allowed_collector/service ${below_rooms} collector/data_dir)
set(allowed_collector/location ${below_rooms} collector/data_dir)
set(allowed_collector/store_care ${below_rooms} collector/process collector/data_dir)
set(allowed_collector/state ${below_rooms} collector/data_dir collector/location collector/store_care)
set(lower_rooms ${below_rooms} collector/console collector/process collector/service collector/data_dir
    collector/store_care collector/state)
set(allowed_collector/enrolment ${lower_rooms})
set(allowed_collector/report ${lower_rooms} collector/enrolment)
set(allowed_collector/fleet ${lower_rooms} collector/enrolment collector/location)
# The pages: the HTTP server both are served by, then each page; the setup
# page, which hands over to the onboard page once enrolled, knows it, and
# the onboard page knows nothing of the setup page.
set(allowed_collector/pages/http ${lower_rooms})
set(allowed_collector/pages/onboard ${lower_rooms} collector/enrolment collector/location collector/report
    collector/pages/http)
set(allowed_collector/pages/setup ${allowed_collector/pages/onboard} collector/pages/onboard)
set(allowed_collector/commands ${lower_rooms} collector/enrolment collector/report)
set(everything ${layers})
set(allowed_collector/daemon ${everything})
set(allowed_collector/entry ${everything})


# The layer of a path relative to the checkout, in `out`; empty when the
# path is none of the project's.
function(layer_of path out)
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
