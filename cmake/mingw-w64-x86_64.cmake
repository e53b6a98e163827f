# Cross-builds for Windows x86_64 with Debian's mingw-w64 (posix threads, for
# std::thread and std::mutex).
#
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DNOBREL_WINDOWS_DEPS=<prefix printed by scripts/setup-windows-deps>
#
# NOBREL_WINDOWS_DEPS may come from the environment instead.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_nobrel_triplet x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_nobrel_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_nobrel_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${_nobrel_triplet}-windres)
set(CMAKE_MC_COMPILER ${_nobrel_triplet}-windmc)

# try_compile projects run with a copy of this file: hand the prefix on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES NOBREL_WINDOWS_DEPS)

if(NOT NOBREL_WINDOWS_DEPS AND DEFINED ENV{NOBREL_WINDOWS_DEPS})
  set(NOBREL_WINDOWS_DEPS "$ENV{NOBREL_WINDOWS_DEPS}")
endif()
set(NOBREL_WINDOWS_DEPS "${NOBREL_WINDOWS_DEPS}" CACHE PATH
    "Prefix with the Windows builds of the dependencies (scripts/setup-windows-deps)")

# The mingw sysroot holds zlib and the Windows import libraries.
set(CMAKE_FIND_ROOT_PATH /usr/${_nobrel_triplet})
if(NOBREL_WINDOWS_DEPS)
  list(PREPEND CMAKE_FIND_ROOT_PATH "${NOBREL_WINDOWS_DEPS}")
  list(APPEND CMAKE_PREFIX_PATH "${NOBREL_WINDOWS_DEPS}")
endif()

# Programs (wx-config, code generators) are the build machine's; everything
# that gets linked comes from the prefix or the mingw sysroot only.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The prefix has OpenSSL as static libraries only; this also makes FindOpenSSL
# add ws2_32 and crypt32, which libcrypto needs on Windows.
set(OPENSSL_USE_STATIC_LIBS TRUE)

# No mingw runtime DLLs next to the .exe files.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

# Lets ctest and gtest_discover_tests run the test programs under wine.
find_program(NOBREL_WINE NAMES wine64 wine)
if(NOBREL_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${NOBREL_WINE})
endif()
