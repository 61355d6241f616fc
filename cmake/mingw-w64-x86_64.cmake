# Cross-compiles the Windows build with Debian's mingw-w64 (posix threading variant) and runs
# its tests under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_triple x86_64-w64-mingw32)
# The -posix variant: the default -win32 one has no std::mutex or std::thread.
find_program(CMAKE_C_COMPILER NAMES ${_triple}-gcc-posix)
find_program(CMAKE_CXX_COMPILER NAMES ${_triple}-g++-posix)
find_program(CMAKE_RC_COMPILER NAMES ${_triple}-windres)
if(NOT CMAKE_C_COMPILER OR NOT CMAKE_CXX_COMPILER)
  message(FATAL_ERROR "${_triple}-g++-posix not found: install g++-mingw-w64-x86-64-posix")
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# Debian's wine64 keeps its loader and server off PATH. The tests start Wine through a launcher
# of their own (tests/CMakeLists.txt), which is also their cross-compiling emulator.
find_program(KESTRAVEL_WINE NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(KESTRAVEL_WINE NAMES wine64 wine)
if(NOT KESTRAVEL_WINE)
  message(FATAL_ERROR "wine64 not found: install wine64")
endif()
get_filename_component(_wine_dir "${KESTRAVEL_WINE}" DIRECTORY)
find_program(KESTRAVEL_WINESERVER NAMES wineserver64 wineserver PATHS "${_wine_dir}" NO_DEFAULT_PATH)
find_program(KESTRAVEL_WINESERVER NAMES wineserver64 wineserver)
if(NOT KESTRAVEL_WINESERVER)
  message(FATAL_ERROR "wineserver not found: install wine64")
endif()
