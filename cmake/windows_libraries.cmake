# The libraries of the Windows build, as the same targets that the Linux
# build's find_package calls give, from the prefix of cross-built libraries
# (see mingw-w64-x86_64.cmake). Everything is linked statically, the C and C++
# runtimes and winpthread included, so the programs need no DLL beside them.
set(_deps "${GADRI_WINDOWS_DEPS}")

# Windows 10 and later; Unicode (wide) system calls throughout.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NTDDI_VERSION=0x0A000000 UNICODE _UNICODE
                        WIN32_LEAN_AND_MEAN NOMINMAX)
add_link_options(-static)
# Release programs without their symbol tables (16 MB each with them).
add_link_options($<$<CONFIG:Release>:-s>)
# The header-only libraries' own headers (never /usr/include, whose glibc
# headers break a MinGW build).
include_directories(SYSTEM "${_deps}/include")

function(_gadri_static_library target file)
  if(NOT EXISTS "${_deps}/lib/${file}")
    message(FATAL_ERROR "Missing ${_deps}/lib/${file}: run packaging/windows/build-deps.sh")
  endif()
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION "${_deps}/lib/${file}"
                                             INTERFACE_INCLUDE_DIRECTORIES "${_deps}/include")
endfunction()

find_package(Threads REQUIRED)

_gadri_static_library(OpenSSL::Crypto libcrypto.a)
set_property(TARGET OpenSSL::Crypto PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 user32 advapi32 bcrypt)
_gadri_static_library(OpenSSL::SSL libssl.a)
set_property(TARGET OpenSSL::SSL PROPERTY INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)

find_library(GADRI_ZLIB NAMES libz.a z REQUIRED)
_gadri_static_library(CURL::libcurl libcurl.a)
set_target_properties(CURL::libcurl PROPERTIES
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;OpenSSL::Crypto;${GADRI_ZLIB};ws2_32;crypt32;bcrypt;advapi32")

# ICU's common library, with the converters' data linked in; nothing of the
# i18n library is used.
_gadri_static_library(ICU::uc libicuuc.a)
set_target_properties(ICU::uc PROPERTIES INTERFACE_COMPILE_DEFINITIONS U_STATIC_IMPLEMENTATION
                                         INTERFACE_LINK_LIBRARIES advapi32)
add_library(ICU::i18n INTERFACE IMPORTED GLOBAL)

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
add_library(PkgConfig::TOMLPP INTERFACE IMPORTED GLOBAL)
# Asio's sockets.
link_libraries(ws2_32 mswsock)

_gadri_static_library(GTest::gtest libgtest.a)
_gadri_static_library(GTest::gtest_main libgtest_main.a)
set_property(TARGET GTest::gtest_main PROPERTY INTERFACE_LINK_LIBRARIES GTest::gtest)
_gadri_static_library(GTest::gmock libgmock.a)
set_property(TARGET GTest::gmock PROPERTY INTERFACE_LINK_LIBRARIES GTest::gtest)
