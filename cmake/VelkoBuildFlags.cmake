# Warning and sanitizer flags shared by every target of the project.
set(VELKO_WARNING_FLAGS -Wall -Wextra)
if(VELKO_WERROR)
  list(APPEND VELKO_WARNING_FLAGS -Werror)
endif()

set(VELKO_SANITIZE_FLAGS "")
if(VELKO_SANITIZE STREQUAL "address")
  set(VELKO_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
elseif(VELKO_SANITIZE STREQUAL "thread")
  set(VELKO_SANITIZE_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT VELKO_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VELKO_SANITIZE must be empty, 'address' or 'thread'")
endif()
# The fuzz build: everything instrumented for libFuzzer's coverage and checked
# by AddressSanitizer and UndefinedBehaviorSanitizer; only the fuzz targets
# link libFuzzer itself (tests/fuzz/).
if(VELKO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VELKO_FUZZ needs clang (e.g. CXX=clang++-14)")
  endif()
  if(NOT VELKO_SANITIZE STREQUAL "")
    message(FATAL_ERROR "VELKO_FUZZ brings its own sanitizers; leave VELKO_SANITIZE empty")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(VELKO_SANITIZE_FLAGS)
  add_compile_options(${VELKO_SANITIZE_FLAGS})
  add_link_options(${VELKO_SANITIZE_FLAGS})
endif()

function(velko_target_flags target)
  target_compile_options(${target} PRIVATE ${VELKO_WARNING_FLAGS})
endfunction()
