# Cross build for 64-bit Windows with Debian's mingw-w64 (posix threads:
# the code uses std::thread and std::mutex). Libraries come from the sysroot
# that scripts/setup-windows.sh builds, then from mingw's own tree, never
# from the build machine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZELOR_WINDOWS_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ZELOR_WINDOWS_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZELOR_WINDOWS_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${ZELOR_WINDOWS_TRIPLET}-windres)

# The build tree that holds the sysroot and the Wine prefix; try_compile
# projects must see the same one.
if(NOT ZELOR_WINDOWS_BUILD)
  get_filename_component(ZELOR_WINDOWS_BUILD "${CMAKE_CURRENT_LIST_DIR}/../build-windows" ABSOLUTE)
endif()
set(ZELOR_WINDOWS_SYSROOT "${ZELOR_WINDOWS_BUILD}/sysroot")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZELOR_WINDOWS_BUILD)

set(CMAKE_FIND_ROOT_PATH "${ZELOR_WINDOWS_SYSROOT}" /usr/${ZELOR_WINDOWS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} "${ZELOR_WINDOWS_SYSROOT}/lib/pkgconfig:${ZELOR_WINDOWS_SYSROOT}/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(OPENSSL_USE_STATIC_LIBS TRUE)

# Nothing may need mingw's runtime DLLs (libwinpthread-1.dll, libstdc++).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# -O2 as on Linux (GCC 12 reports false -Wrestrict errors in std::string at
# -O3), and release executables without symbols.
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "")
set(CMAKE_EXE_LINKER_FLAGS_RELEASE "-s" CACHE STRING "")
set(CMAKE_SHARED_LINKER_FLAGS_RELEASE "-s" CACHE STRING "")

add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)

# Static archives (curl, OpenSSL) reach into these; at the end of every link
# so that the order of the archives cannot leave one unresolved.
set(ZELOR_WINDOWS_SYSTEM_LIBRARIES
  "-lws2_32 -lcrypt32 -lbcrypt -liphlpapi -ladvapi32 -lshell32 -lshlwapi -lole32 -luuid -luser32 -lgdi32 -lwinmm -lkernel32")
set(CMAKE_C_STANDARD_LIBRARIES "${ZELOR_WINDOWS_SYSTEM_LIBRARIES}")
set(CMAKE_CXX_STANDARD_LIBRARIES "${ZELOR_WINDOWS_SYSTEM_LIBRARIES}")

# Tests and build-time tools run under Wine with a prefix of their own.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh;${ZELOR_WINDOWS_BUILD}/wine-prefix")
