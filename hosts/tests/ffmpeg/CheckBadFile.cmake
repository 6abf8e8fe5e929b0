# SPDX-License-Identifier: MIT
# Runs player-demo on a file it cannot play and checks that it says so in
# one line on stderr, prints nothing on stdout and exits with code 3.
#   -DDEMO=path -DFILE=path -DCAUSE=text (a part of the message) [-DARGS=list (more options)]
execute_process(COMMAND "${DEMO}" --input "${FILE}" --headless ${ARGS}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
string(REGEX MATCH "^player-demo: [^\n]+\n$" line "${err}")
string(FIND "${err}" "${FILE}: ${CAUSE}" at)
if(NOT rc STREQUAL "3" OR NOT line OR at LESS 0 OR NOT out STREQUAL "")
  message(FATAL_ERROR "player-demo --input ${FILE}: exit ${rc}, expected 3 and one line naming the file and '${CAUSE}'\nstdout:\n${out}\nstderr:\n${err}")
endif()
