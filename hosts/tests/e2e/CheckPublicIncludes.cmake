# SPDX-License-Identifier: MIT
# Fails when a source of the folder DIR includes one of the engine's own
# headers (Engine/...) rather than the public ones (player/...).
#   cmake -DDIR=hosts/demo -P CheckPublicIncludes.cmake
file(GLOB_RECURSE sources ${DIR}/*.cpp ${DIR}/*.h)
set(found "")
foreach(source IN LISTS sources)
  file(STRINGS ${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]Engine/")
  foreach(line IN LISTS lines)
    file(RELATIVE_PATH name ${DIR} ${source})
    string(APPEND found "\n  ${name}: ${line}")
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "${DIR} includes engine headers (use player/Player.h, player/PlayerHelper.h):${found}")
endif()
list(LENGTH sources count)
message(STATUS "${DIR}: ${count} sources, public headers only")
