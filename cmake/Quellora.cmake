# Shared compile settings and small helpers for the library folders.

add_compile_options(-Wall -Wextra)
if(QUELLORA_WERROR)
  add_compile_options(-Werror)
endif()

if(QUELLORA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # g++ 12 reports false uses of uninitialised values inside sanitized
  # library code (std::function in <regex>); the normal build keeps the check.
  add_compile_options(-Wno-maybe-uninitialized)
endif()

if(QUELLORA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QUELLORA_FUZZ needs clang")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all)
  # libstdc++ 12 offers <expected> only when the compiler announces C++20 concepts
  # in full; clang 16 implements them but still reports the older value.
  add_compile_options(-D__cpp_concepts=202002L -Wno-macro-redefined -Wno-builtin-macro-redefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# quellora_library(NAME SOURCES... [LIBS libs...])
# A library folder: include/ is the public contract, src/ the implementation.
function(quellora_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES} ${ARG_UNPARSED_ARGUMENTS})
  target_include_directories(${name}
    PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
endfunction()

# quellora_tests(NAME SOURCES... [LIBS libs...] [LABELS labels...])
# One GoogleTest binary; every case is registered with CTest on its own.
function(quellora_tests name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(QUELLORA_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES} ${ARG_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  set(props "")
  if(ARG_LABELS)
    set(props PROPERTIES LABELS "${ARG_LABELS}")
    # End-to-end tests run real encoders, players, browsers and servers whose
    # timing checks need the machine's attention (a sound path that waits 20 ms
    # for a late thread): each counts as four jobs.
    if("e2e" IN_LIST ARG_LABELS)
      list(APPEND props PROCESSORS 4)
    endif()
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    ${props})
endfunction()
