# Cross-build for 64-bit Windows with Debian's MinGW-w64 (posix thread model: std::mutex and
# std::thread need it). TAVOLIN_WINDOWS_PREFIX is the folder scripts/windows-deps prints.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TOOLCHAIN_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TOOLCHAIN_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TOOLCHAIN_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${TOOLCHAIN_HOST}-windres)

if(NOT TAVOLIN_WINDOWS_PREFIX)
  set(TAVOLIN_WINDOWS_PREFIX $ENV{TAVOLIN_WINDOWS_PREFIX})
endif()
if(NOT TAVOLIN_WINDOWS_PREFIX)
  message(FATAL_ERROR "TAVOLIN_WINDOWS_PREFIX fehlt: erst scripts/windows-deps ausführen")
endif()
# Qt for Windows (scripts/windows-deps-qt) is optional: only the build with the desktop
# program needs it. Its host tools are Debian's Qt of the same version.
if(NOT TAVOLIN_WINDOWS_QT_PREFIX)
  set(TAVOLIN_WINDOWS_QT_PREFIX $ENV{TAVOLIN_WINDOWS_QT_PREFIX})
endif()
# try_compile projects get the prefixes too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TAVOLIN_WINDOWS_PREFIX TAVOLIN_WINDOWS_QT_PREFIX)

set(CMAKE_FIND_ROOT_PATH ${TAVOLIN_WINDOWS_PREFIX} ${TAVOLIN_WINDOWS_QT_PREFIX} /usr/${TOOLCHAIN_HOST})
if(TAVOLIN_WINDOWS_QT_PREFIX)
  set(QT_HOST_PATH /usr)
  set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake)
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} ${TAVOLIN_WINDOWS_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(OPENSSL_ROOT_DIR ${TAVOLIN_WINDOWS_PREFIX})
set(OPENSSL_USE_STATIC_LIBS TRUE)

# One self-contained executable per program: no MinGW runtime DLLs to ship beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
