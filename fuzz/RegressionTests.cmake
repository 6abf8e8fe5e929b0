# SPDX-License-Identifier: MIT
# Every input in fuzz/regressions/ is played by player-demo (headless, JSON)
# and must end on its own: exit 0, 1 or 2 within the time limit, no signal.
file(GLOB FUZZ_REGRESSIONS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/regressions/*)
if(TARGET player_ffmpeg)
  foreach(input ${FUZZ_REGRESSIONS})
    get_filename_component(name "${input}" NAME)
    add_test(NAME fuzz_regression_${name}
      COMMAND ${CMAKE_COMMAND} -DDEMO=$<TARGET_FILE:player-demo> -DINPUT=${input}
              -P ${CMAKE_CURRENT_LIST_DIR}/CheckRegression.cmake)
    set_tests_properties(fuzz_regression_${name} PROPERTIES TIMEOUT 90)
  endforeach()
endif()
