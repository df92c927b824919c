# What the platform offers: threads, the dynamic loader, and the Android log
# library where there is one.
find_package(Threads REQUIRED)
include(CheckIncludeFileCXX)

find_library(VELKO_ANDROID_LOG_LIBRARY log)
check_include_file_cxx(android/log.h VELKO_HAVE_ANDROID_LOG_H)
if(VELKO_ANDROID_LOG_LIBRARY AND VELKO_HAVE_ANDROID_LOG_H)
  set(VELKO_HAVE_ANDROID_LOG ON)
else()
  set(VELKO_HAVE_ANDROID_LOG OFF)
endif()

set(VELKO_PLATFORM_LIBS Threads::Threads ${CMAKE_DL_LIBS})
set(VELKO_PLATFORM_DEFINITIONS "")
if(VELKO_HAVE_ANDROID_LOG)
  list(APPEND VELKO_PLATFORM_LIBS ${VELKO_ANDROID_LOG_LIBRARY})
  list(APPEND VELKO_PLATFORM_DEFINITIONS VELKO_HAVE_ANDROID_LOG=1)
endif()
if(VELKO_RT_SCHED)
  list(APPEND VELKO_PLATFORM_DEFINITIONS VELKO_RT_SCHED=1)
endif()
message(STATUS "Android log library: ${VELKO_HAVE_ANDROID_LOG}; real-time scheduling: ${VELKO_RT_SCHED}")
