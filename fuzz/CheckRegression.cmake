# SPDX-License-Identifier: MIT
# Plays -DINPUT with -DDEMO headless; the run must end by itself with exit 0, 1 or 3
# (3: the input cannot be played).
# The inputs hold a second or two of data, so 20 s is far beyond any sound run.
execute_process(COMMAND "${DEMO}" --input "${INPUT}" --headless --json
  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err TIMEOUT 20)
if(NOT rc MATCHES "^[013]$")
  message(FATAL_ERROR "player-demo --input ${INPUT}: ${rc} (expected exit 0, 1 or 3 within 20 s)\n${err}")
endif()
