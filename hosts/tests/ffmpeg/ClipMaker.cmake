# SPDX-License-Identifier: MIT
# The machinery every clip recipe file includes (MakeClips.cmake,
# MakeStepClips.cmake, ...): it makes the recipe's clips in the recipe's own
# folder and checks each against the recipe's manifest.
#
#   cmake -DFFMPEG=path -DOUT=dir [-DPYTHON=path] [-DMANIFEST=file] [-DWRITE_MANIFEST=ON] -P Recipe.cmake
#
# How a new recipe file joins:
#   1. Write hosts/tests/ffmpeg/MakeFooClips.cmake: `include(ClipMaker.cmake)`
#      at the top (path relative to the recipe's folder, see the others), then
#      one clip(), clip_from(), clip_python() or clip_text() call per clip; end with
#      clips_done().
#   2. Register it in MediaTests.cmake beside the others:
#        player_clip_recipe(foo MakeFooClips.cmake)
#      This gives the folder ${PLAYER_CLIPS_foo} (<build>/hosts/tests/clips/foo),
#      the test make_foo_clips (label ffmpeg), which sets up the fixtures
#      foo_clips and clips (every recipe's clips), and adds the folder to
#      the ones the C++ tests' Clip() searches (PLAYER_TEST_CLIP_DIRS, see
#      TestClips.h). Every test that reads the clips says FIXTURES_REQUIRED
#      foo_clips (or clips, when it reads several recipes' clips), so that
#      ctest starts none of them before the clips exist.
#   3. Write its manifest, MakeFooClips.md5 beside the recipe (one line per
#      clip: the md5 of its bytes, two spaces, its name, as md5sum prints
#      it): `cmake --build build --target clip_manifests` regenerates every
#      manifest from scratch; commit the ones that changed. Run it after
#      any change to a recipe.
#
# Rules the machinery keeps:
#   - Each recipe has a folder of its own; a maker writes only there, and
#     removes only files it made itself (listed in the folder's .made), when
#     its recipe (or this file) changed since they were made.
#   - A clip is written under a temporary name and renamed once it is
#     complete and its bytes match the manifest: a test never sees half a
#     clip, and a recipe that gives other bytes on this machine fails here,
#     with "clip X: bytes differ from the manifest; the recipe is not
#     deterministic", rather than as an odd test failure later.
#   - Every encoder runs on one thread with bit-exact output and no metadata
#     (`exact`, appended to each clip's arguments), which is what makes the
#     bytes the same on every machine. A clip that still cannot be bit-exact
#     has `-` for its md5 in the manifest: it is not compared, and no test
#     may assert on its exact decoded content.
#   - Clip names are unique across all recipes (Clip() finds a name in the
#     first folder that holds it).
cmake_minimum_required(VERSION 3.16)
if(NOT FFMPEG OR NOT OUT)
  message(FATAL_ERROR "usage: cmake -DFFMPEG=path -DOUT=dir [-DPYTHON=path] [-DMANIFEST=file] [-DWRITE_MANIFEST=ON] -P recipe.cmake")
endif()
set(recipe_file "${CMAKE_SCRIPT_MODE_FILE}")
if(NOT MANIFEST)
  string(REGEX REPLACE "\\.cmake$" ".md5" MANIFEST "${recipe_file}")
endif()
file(MAKE_DIRECTORY "${OUT}")

# The manifest: clip_md5_<name> for each clip listed.
set(clip_names_listed "")
if(EXISTS "${MANIFEST}")
  file(STRINGS "${MANIFEST}" manifest_lines)
  foreach(line IN LISTS manifest_lines)
    if(line MATCHES "^([0-9a-f]+|-)  (.+)$")
      set("clip_md5_${CMAKE_MATCH_2}" "${CMAKE_MATCH_1}")
      list(APPEND clip_names_listed "${CMAKE_MATCH_2}")
    elseif(NOT line STREQUAL "")
      message(FATAL_ERROR "${MANIFEST}: not a manifest line: ${line}")
    endif()
  endforeach()
elseif(NOT WRITE_MANIFEST)
  message(FATAL_ERROR "${MANIFEST}: no manifest for ${recipe_file}; make it with the clip_manifests target")
endif()

# Files made by an older recipe (or checked against an older manifest) are
# made again: only those this maker made.
file(MD5 "${recipe_file}" stamp_recipe)
file(MD5 "${CMAKE_CURRENT_LIST_FILE}" stamp_maker)
set(stamp_manifest "")
if(EXISTS "${MANIFEST}")
  file(MD5 "${MANIFEST}" stamp_manifest)
endif()
set(stamp "${stamp_recipe} ${stamp_maker} ${stamp_manifest}")
set(made_list "${OUT}/.made")
set(stamp_file "${OUT}/.recipe.md5")
set(made_before "")
if(EXISTS "${stamp_file}")
  file(READ "${stamp_file}" stamp_before)
else()
  set(stamp_before "")
endif()
if(EXISTS "${made_list}")
  file(STRINGS "${made_list}" made_before)
endif()
if(NOT stamp_before STREQUAL stamp)
  foreach(name IN LISTS made_before)
    file(REMOVE "${OUT}/${name}")
  endforeach()
  file(REMOVE "${made_list}")
  file(WRITE "${stamp_file}" "${stamp}")
  set(made_before "")
endif()
set(clips_made "")

set(common -hide_banner -loglevel error -y)
set(exact -threads 1 -fflags +bitexact -flags +bitexact -map_metadata -1)

# Fails the maker with one line (FATAL_ERROR alone would wrap and indent it).
function(clip_fail text)
  message(NOTICE "${text}")
  get_filename_component(recipe_name "${recipe_file}" NAME)
  message(FATAL_ERROR "${recipe_name} failed")
endfunction()

# Checks the finished temporary file of clip `name` against the manifest and
# gives it its name.
function(clip_finish name tmp)
  file(MD5 "${tmp}" sum)
  if(NOT WRITE_MANIFEST)
    if(NOT DEFINED "clip_md5_${name}")
      file(REMOVE "${tmp}")
      clip_fail("clip ${name}: not in the manifest ${MANIFEST}; regenerate it with the clip_manifests target")
    endif()
    if(NOT clip_md5_${name} STREQUAL "-" AND NOT clip_md5_${name} STREQUAL sum)
      file(REMOVE "${tmp}")
      clip_fail("clip ${name}: bytes differ from the manifest; the recipe is not deterministic")
    endif()
  endif()
  file(RENAME "${tmp}" "${OUT}/${name}")
  file(APPEND "${made_list}" "${name}\n")
endfunction()

# Whether clip `name` still has to be made; records it as this recipe's.
function(clip_wanted name result)
  set(names ${clips_made})
  list(APPEND names "${name}")
  set(clips_made ${names} PARENT_SCOPE)
  if(EXISTS "${OUT}/${name}" AND name IN_LIST made_before)
    set(${result} FALSE PARENT_SCOPE)
  else()
    set(${result} TRUE PARENT_SCOPE)
  endif()
endfunction()

# clip(name ffmpeg-arguments...): the ffmpeg command's output, in the format
# the name's extension says.
macro(clip name)
  clip_wanted("${name}" clip_todo)
  if(clip_todo)
    get_filename_component(clip_ext "${name}" LAST_EXT)
    set(clip_tmp "${OUT}/${name}.tmp${clip_ext}")
    execute_process(COMMAND "${FFMPEG}" ${common} ${ARGN} ${exact} "${clip_tmp}"
      RESULT_VARIABLE clip_rc ERROR_VARIABLE clip_err TIMEOUT 120)
    if(NOT clip_rc EQUAL 0)
      file(REMOVE "${clip_tmp}")
      clip_fail("ffmpeg failed for ${name}: ${clip_err}")
    endif()
    clip_finish("${name}" "${clip_tmp}")
  endif()
endmacro()

# clip_from(name command...): what the command writes to its standard output.
macro(clip_from name)
  clip_wanted("${name}" clip_todo)
  if(clip_todo)
    set(clip_tmp "${OUT}/${name}.tmp")
    execute_process(COMMAND ${ARGN} OUTPUT_FILE "${clip_tmp}" RESULT_VARIABLE clip_rc TIMEOUT 120)
    if(NOT clip_rc EQUAL 0)
      file(REMOVE "${clip_tmp}")
      clip_fail("making ${name} failed: ${ARGN}")
    endif()
    clip_finish("${name}" "${clip_tmp}")
  endif()
endmacro()

# clip_python(name script arguments...): what python3 (-DPYTHON) writes to
# its standard output running the script's text with the arguments
# (sys.argv[1:]); for clips cut from others or damaged at known bytes. A
# function, so that the script's quotes and backslashes reach python as
# written.
function(clip_python name script)
  clip_wanted("${name}" clip_todo)
  set(clips_made ${clips_made} PARENT_SCOPE)
  if(NOT clip_todo)
    return()
  endif()
  if(NOT PYTHON)
    clip_fail("clip ${name}: needs python3; give it with -DPYTHON=path")
  endif()
  set(tmp "${OUT}/${name}.tmp")
  execute_process(COMMAND "${PYTHON}" -c "${script}" ${ARGN} OUTPUT_FILE "${tmp}"
    RESULT_VARIABLE rc ERROR_VARIABLE err TIMEOUT 120)
  if(NOT rc EQUAL 0)
    file(REMOVE "${tmp}")
    # The traceback's last line says what went wrong.
    string(STRIP "${err}" err)
    string(REGEX REPLACE ".*\n" "" err "${err}")
    clip_fail("making ${name} failed: python3: ${err}")
  endif()
  clip_finish("${name}" "${tmp}")
endfunction()

# clip_text(name text): a file holding the text.
macro(clip_text name text)
  clip_wanted("${name}" clip_todo)
  if(clip_todo)
    file(WRITE "${OUT}/${name}.tmp" "${text}")
    clip_finish("${name}" "${OUT}/${name}.tmp")
  endif()
endmacro()

# Ends a recipe: with WRITE_MANIFEST, writes the manifest (keeping the `-` of
# clips marked as not bit-exact); otherwise fails if the manifest lists a
# clip the recipe no longer makes.
function(clips_done)
  if(WRITE_MANIFEST)
    set(text "")
    foreach(name IN LISTS clips_made)
      if(DEFINED "clip_md5_${name}" AND clip_md5_${name} STREQUAL "-")
        set(sum "-")
      else()
        file(MD5 "${OUT}/${name}" sum)
      endif()
      string(APPEND text "${sum}  ${name}\n")
    endforeach()
    file(WRITE "${MANIFEST}" "${text}")
    message(STATUS "wrote ${MANIFEST}")
    return()
  endif()
  foreach(name IN LISTS clip_names_listed)
    if(NOT name IN_LIST clips_made)
      clip_fail("clip ${name}: in the manifest ${MANIFEST} but no longer made; regenerate it with the clip_manifests target")
    endif()
  endforeach()
endfunction()
