# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (POSIX threads,
# for std::thread). The libraries that Windows lacks come from the prefix that
# packaging/windows/build-deps.sh builds from Debian's source packages:
# GADRI_WINDOWS_DEPS, else the environment variable of that name, else the
# "current" prefix of the script's default cache folder.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

if(NOT GADRI_WINDOWS_DEPS)
  if(DEFINED ENV{GADRI_WINDOWS_DEPS} AND NOT "$ENV{GADRI_WINDOWS_DEPS}" STREQUAL "")
    set(GADRI_WINDOWS_DEPS "$ENV{GADRI_WINDOWS_DEPS}")
  else()
    if(DEFINED ENV{GADRI_WINDOWS_DEPS_CACHE} AND NOT "$ENV{GADRI_WINDOWS_DEPS_CACHE}" STREQUAL "")
      set(_cache "$ENV{GADRI_WINDOWS_DEPS_CACHE}")
    elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
      set(_cache "$ENV{XDG_CACHE_HOME}/gadri-nadiro-connector/windows-deps")
    else()
      set(_cache "$ENV{HOME}/.cache/gadri-nadiro-connector/windows-deps")
    endif()
    set(GADRI_WINDOWS_DEPS "${_cache}/current")
  endif()
endif()
get_filename_component(GADRI_WINDOWS_DEPS "${GADRI_WINDOWS_DEPS}" REALPATH)
set(GADRI_WINDOWS_DEPS "${GADRI_WINDOWS_DEPS}" CACHE PATH "Prefix of the cross-built Windows libraries")
if(NOT EXISTS "${GADRI_WINDOWS_DEPS}/.complete")
  message(FATAL_ERROR "No Windows libraries at '${GADRI_WINDOWS_DEPS}': run packaging/windows/build-deps.sh")
endif()

set(CMAKE_FIND_ROOT_PATH "${GADRI_WINDOWS_DEPS}" /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
