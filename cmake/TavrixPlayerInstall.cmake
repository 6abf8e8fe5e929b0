# SPDX-License-Identifier: MIT
# Install helpers shared by the engine and the host layers: one export set
# and one pkg-config file per component, and the package configuration that
# knows which components this build has and why the others are missing.

# Every public header lands under this one prefix.
set(TAVRIX_PLAYER_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/tavrix)
set(TAVRIX_PLAYER_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/TavrixPlayer)

# tavrix_player_install_component(<component> <target>)
# Installs the shared library <target> as TavrixPlayer::<component> in an
# export set of its own, so that the package loads it only when asked for.
#
# Installed, the library finds the package's other libraries beside itself
# (RUNPATH $ORIGIN): a host that calls only a layer has no direct link to the
# engine once the linker's --as-needed has dropped it, and the dynamic loader
# looks for a library's own dependencies in that library's RUNPATH only (not
# the program's). So a host runs from any prefix, and from a prefix moved
# after installing, with no LD_LIBRARY_PATH. The build tree keeps CMake's
# absolute build RPATH.
function(tavrix_player_install_component component target)
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${component} INSTALL_RPATH "$ORIGIN")
  if(component STREQUAL "player")
    set(export TavrixPlayerTargets)
  else()
    set(export TavrixPlayer-${component}Targets)
  endif()
  install(TARGETS ${target} EXPORT ${export}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(EXPORT ${export} NAMESPACE TavrixPlayer:: DESTINATION ${TAVRIX_PLAYER_CMAKEDIR})
  set_property(GLOBAL APPEND PROPERTY TAVRIX_PLAYER_BUILT_COMPONENTS ${component})
endfunction()

# tavrix_player_component_absent(<component> <reason>)
# Records that a component is not built; the package repeats the reason to a
# host that asks for it.
function(tavrix_player_component_absent component reason)
  set_property(GLOBAL APPEND PROPERTY TAVRIX_PLAYER_ABSENT_COMPONENTS ${component})
  set_property(GLOBAL PROPERTY TAVRIX_PLAYER_ABSENT_${component} "${reason}")
  message(STATUS "TavrixPlayer: component ${component} is not built: ${reason}")
endfunction()

# tavrix_player_pkgconfig(<name> DESCRIPTION <text> LIBS <flags> [LIBS_PRIVATE <flags>] [REQUIRES <modules>])
# Writes and installs <name>.pc. The prefix is found from the file's own
# place (${pcfiledir}), so the installed tree can be moved or installed
# with --prefix after configuring. LIBS_PRIVATE: what the library itself
# links and a host's program does not (pkg-config --static adds it).
function(tavrix_player_pkgconfig name)
  cmake_parse_arguments(PC "" "DESCRIPTION;LIBS;LIBS_PRIVATE;REQUIRES" "" ${ARGN})
  set(pcdir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
    message(FATAL_ERROR "TavrixPlayer: CMAKE_INSTALL_LIBDIR and CMAKE_INSTALL_INCLUDEDIR must be relative")
  endif()
  file(RELATIVE_PATH up "/root/${pcdir}" "/root")
  string(REGEX REPLACE "/$" "" up "${up}")
  set(content "prefix=\${pcfiledir}/${up}
libdir=\${prefix}/${CMAKE_INSTALL_LIBDIR}
includedir=\${prefix}/${TAVRIX_PLAYER_INCLUDEDIR}

Name: ${name}
Description: ${PC_DESCRIPTION}
Version: ${PROJECT_VERSION}
")
  if(PC_REQUIRES)
    string(APPEND content "Requires: ${PC_REQUIRES}\n")
  endif()
  if(PC_LIBS)
    string(APPEND content "Libs: -L\${libdir} ${PC_LIBS}\n")
  endif()
  if(PC_LIBS_PRIVATE)
    string(APPEND content "Libs.private: ${PC_LIBS_PRIVATE}\n")
  endif()
  string(APPEND content "Cflags: -I\${includedir}\n")
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/pkgconfig/${name}.pc CONTENT "${content}")
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${name}.pc DESTINATION ${pcdir})
endfunction()

# tavrix_player_install_package()
# Writes TavrixPlayerConfig.cmake and its version file; called once, after
# every component has been built or recorded as absent.
function(tavrix_player_install_package)
  include(CMakePackageConfigHelpers)
  get_property(TAVRIX_PLAYER_BUILT GLOBAL PROPERTY TAVRIX_PLAYER_BUILT_COMPONENTS)
  get_property(absent GLOBAL PROPERTY TAVRIX_PLAYER_ABSENT_COMPONENTS)
  set(TAVRIX_PLAYER_ABSENT_REASONS "")
  foreach(component IN LISTS absent)
    get_property(reason GLOBAL PROPERTY TAVRIX_PLAYER_ABSENT_${component})
    string(APPEND TAVRIX_PLAYER_ABSENT_REASONS "set(_tavrix_player_absent_${component} \"${reason}\")\n")
  endforeach()
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/TavrixPlayerConfig.cmake.in
    ${PROJECT_BINARY_DIR}/TavrixPlayerConfig.cmake
    INSTALL_DESTINATION ${TAVRIX_PLAYER_CMAKEDIR})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/TavrixPlayerConfigVersion.cmake
    COMPATIBILITY SameMinorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/TavrixPlayerConfig.cmake
    ${PROJECT_BINARY_DIR}/TavrixPlayerConfigVersion.cmake
    DESTINATION ${TAVRIX_PLAYER_CMAKEDIR})
endfunction()
