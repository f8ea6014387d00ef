# Fails for every #include that climbs out of its folder ("../x.h"): such an
# include is found beside the including file, past the include roots that
# keep the layers, so it would build whichever way it runs.
file(GLOB_RECURSE sources
  ${ROOT}/src/*.h ${ROOT}/src/*.cpp ${ROOT}/src/*.S
  ${ROOT}/tests/*.h ${ROOT}/tests/*.cpp
  ${ROOT}/bench/*.h ${ROOT}/bench/*.cpp
  ${ROOT}/fuzz/*.h ${ROOT}/fuzz/*.cpp
  ${ROOT}/tools/*.h ${ROOT}/tools/*.cpp)
# Packages installed for a tool (tools/terminals/xtermjs's node-pty) are not
# the project's sources.
list(FILTER sources EXCLUDE REGEX "/node_modules/")
set(found "")
foreach(source IN LISTS sources)
  file(STRINGS ${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][^\">]*\\.\\.[/\\\\]")
  foreach(line IN LISTS lines)
    file(RELATIVE_PATH name ${ROOT} ${source})
    string(APPEND found "  ${name}: ${line}\n")
  endforeach()
endforeach()
if(NOT found STREQUAL "")
  message(FATAL_ERROR "includes that climb out of their folder:\n${found}")
endif()
