# SPDX-License-Identifier: MIT
# tavrix_player_build_config(<header>)
# Writes <header> (player/BuildConfig.h) from cmake/BuildConfig.h.in: the
# libstdc++ ABI (_GLIBCXX_USE_CXX11_ABI) this build compiles with, as its
# compiler and CMAKE_CXX_FLAGS give it. Checked afresh at every configure, so
# that changed flags are followed; the libraries' own sources include the
# header too, so flags given to the targets alone that contradict it stop the
# build with the same line a host would see.
include(CheckCXXSourceCompiles)
function(tavrix_player_build_config header)
  set(TAVRIX_PLAYER_ABI_DEFINE "// (not libstdc++)")
  foreach(abi 0 1)
    unset(TAVRIX_PLAYER_CXX11_ABI_${abi} CACHE)
    set(CMAKE_REQUIRED_QUIET ON)
    check_cxx_source_compiles("#include <cstddef>
#if !defined(_GLIBCXX_USE_CXX11_ABI) || _GLIBCXX_USE_CXX11_ABI != ${abi}
#error other ABI
#endif
int main() { return 0; }" TAVRIX_PLAYER_CXX11_ABI_${abi})
    if(TAVRIX_PLAYER_CXX11_ABI_${abi})
      set(TAVRIX_PLAYER_ABI_DEFINE "#define TAVRIX_PLAYER_GLIBCXX_USE_CXX11_ABI ${abi}")
    endif()
  endforeach()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/BuildConfig.h.in ${header} @ONLY)
endfunction()
