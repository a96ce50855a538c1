# Cross compiling for 64-bit Windows with Debian's MinGW-w64 compilers.
# The POSIX-threads variants are used: Qt needs std::thread and std::mutex,
# which the win32-threads variants do not provide.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TUM_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TUM_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TUM_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TUM_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${TUM_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${TUM_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${TUM_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

