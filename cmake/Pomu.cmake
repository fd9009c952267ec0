# Shared build helpers for Pomu's folders.

# A compiler cache and a faster linker where the machine has them (scripts/setup installs
# both). The cache lives in the machine's cache folder (~/.cache/ccache), so a developer's
# builds warm CI's and the next build's; paths are taken relative to the checkout, so two
# checkouts (a worktree, CI's fresh clone) share what they compile alike.
option(POMU_CCACHE "Compile through ccache when it is installed" ON)
find_program(POMU_CCACHE_PROGRAM ccache)
if(POMU_CCACHE AND POMU_CCACHE_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(launcher env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1 ${POMU_CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
endif()
# Linking dozens of test programs with debug information dominates a small machine's build
# with the default linker; mold does it in a fraction of the time.
find_program(POMU_MOLD mold)
if(POMU_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

if(POMU_SANITIZE)
  add_compile_options(-fsanitize=${POMU_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${POMU_SANITIZE})
endif()

# libstdc++ 12 hides <expected> unless __cpp_concepts reports C++20's final concepts
# (202002L). clang 16 implements them (P0848 included) but still reports 201907L, so
# the clang build states the level it really has.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
    message(FATAL_ERROR "clang 16 or newer is needed (std::expected with libstdc++)")
  endif()
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts> $<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>)
endif()

# Fuzz builds instrument every library for coverage, so the fuzzers get feedback from the
# code they exercise and not only from their own harness.
if(POMU_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# Warnings on our own code only (never on system headers); errors only where a build asks
# for them (the presets and CI do): a packager's plain build must not fail on a newer
# compiler's new warning or an optimiser's false positive.
function(pomu_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
  if(POMU_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# pomu_library(NAME SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
function(pomu_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  pomu_warnings(${name})
endfunction()

# pomu_test(NAME SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s])
# One GoogleTest program; its tests are registered one by one with ctest (named
# Suite.Test, whichever program holds them). Label `netns` marks tests that need root and
# network namespaces.
function(pomu_test name)
  if(NOT POMU_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  pomu_warnings(${name})
  # A test file's own code (its cases, the assertion macros' expansions) is optimised only
  # as far as debugging allows: that halves its compile time, and the code under test keeps
  # the build's optimisation.
  target_compile_options(${name} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-Og>)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set(labels unit)
  if(ARG_LABELS)
    set(labels ${ARG_LABELS})
  endif()
  # Namespace tests measure real traffic (handshakes, round trips, queues); they run one at a
  # time so that a parallel ctest cannot starve them into time-outs.
  set(serial FALSE)
  if("netns" IN_LIST labels)
    set(serial TRUE)
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    PROPERTIES LABELS "${labels}" TIMEOUT ${ARG_TIMEOUT} RUN_SERIAL ${serial}
    DISCOVERY_TIMEOUT 60)
endfunction()

# pomu_tests(FOLDER SOURCES ... DEPS ...): the folder's test files as one program per label:
# FOLDER_tests (label unit), FOLDER_threads_tests (threads: also run under TSan) and
# FOLDER_netns_tests (netns: root, namespaces); a file that replaces operator new
# (*_alloc_test.cpp) is a program of its own, and so is one that replaces a C library
# function to make a system call fail (*_fault_netns_test.cpp, label netns), exporting its
# own definitions so that shared libraries call them too. One program per label instead of
# one per file keeps linking and test discovery from dominating a small machine's build.
# The namespace programs come with POMU_NETNS_TESTS, only the folders' that
# POMU_NETNS_TEST_FOLDERS names when it names any.
function(pomu_tests folder)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(POMU_TEST_FOLDERS AND NOT folder IN_LIST POMU_TEST_FOLDERS)
    return()
  endif()
  set(with_netns ${POMU_NETNS_TESTS})
  if(POMU_NETNS_TEST_FOLDERS AND NOT folder IN_LIST POMU_NETNS_TEST_FOLDERS)
    set(with_netns OFF)
  endif()
  set(unit "")
  set(threads "")
  set(netns "")
  foreach(test ${ARG_SOURCES})
    get_filename_component(stem ${test} NAME_WE)
    if(stem MATCHES "_alloc_test$")
      # It replaces the global operator new to count allocations: a program of its own.
      pomu_test(${folder}_${stem} SOURCES ${test} DEPS ${ARG_DEPS})
    elseif(stem MATCHES "_fault_netns_test$")
      if(with_netns)
        pomu_test(${folder}_${stem} SOURCES ${test} DEPS ${ARG_DEPS} LABELS netns TIMEOUT 600)
        if(TARGET ${folder}_${stem})
          set_target_properties(${folder}_${stem} PROPERTIES ENABLE_EXPORTS ON)
        endif()
      endif()
    elseif(stem MATCHES "_netns_test$")
      list(APPEND netns ${test})
    elseif(stem MATCHES "_threads_test$")
      list(APPEND threads ${test})
    else()
      list(APPEND unit ${test})
    endif()
  endforeach()
  if(unit)
    pomu_test(${folder}_tests SOURCES ${unit} DEPS ${ARG_DEPS})
  endif()
  if(threads)
    # One label only: a list would be split apart on its way through test discovery.
    pomu_test(${folder}_threads_tests SOURCES ${threads} DEPS ${ARG_DEPS} LABELS threads)
  endif()
  if(netns AND with_netns)
    pomu_test(${folder}_netns_tests SOURCES ${netns} DEPS ${ARG_DEPS} LABELS netns TIMEOUT 600)
  endif()
endfunction()

# pomu_fuzzer(NAME SOURCES ... [DEPS ...]): a libFuzzer target, built only with POMU_FUZZ.
function(pomu_fuzzer name)
  if(NOT POMU_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  pomu_warnings(${name})
endfunction()

# pomu_bench(NAME SOURCES ... [DEPS ...]): a Google Benchmark program in build/bench.
function(pomu_bench name)
  if(NOT POMU_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  pomu_warnings(${name})
endfunction()

# pomu_folder(TARGET DEPS ... [PRIVATE_DEPS ...])
# The usual shape of a library folder, so that adding a module never means editing
# CMake files:
#   *.cpp                    the library (INTERFACE when there is none yet)
#   tests/*_test.cpp         GoogleTest files, one program per label (pomu_tests): `unit`,
#   tests/*_threads_test.cpp `threads` (also run under TSan),
#   tests/*_netns_test.cpp   `netns` (root, network namespaces)
#   tests/*_netns.sh         script tests on the testbed, label `netns`
#   tests/*_system.sh        the whole system in the testbed's world, label `system`
#   fuzz/*_fuzz.cpp          libFuzzer targets (fuzz preset)
function(pomu_folder target)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    pomu_library(${target} SOURCES ${sources} DEPS ${ARG_DEPS} PRIVATE_DEPS ${ARG_PRIVATE_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()

  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  pomu_tests(${folder} SOURCES ${tests} DEPS ${target} ${ARG_TEST_DEPS})

  pomu_script_tests(${folder})

  file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*_fuzz.cpp)
  foreach(fuzzer ${fuzzers})
    get_filename_component(stem ${fuzzer} NAME_WE)
    pomu_fuzzer(${stem} SOURCES ${fuzzer} DEPS ${target})
  endforeach()
endfunction()

# A bash test on the testbed. It gets POMU_BUILD (the build folder) and POMU_SOURCE in its
# environment and exits 77 to be reported as skipped (not root, no namespaces).
function(pomu_script_test name script label)
  if(NOT POMU_TESTS OR POMU_SANITIZE)
    return()
  endif()
  add_test(NAME ${name} COMMAND bash ${script} WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
  set_tests_properties(${name} PROPERTIES
    LABELS ${label} TIMEOUT 600 SKIP_RETURN_CODE 77 RUN_SERIAL TRUE
    ENVIRONMENT "POMU_BUILD=${CMAKE_BINARY_DIR};POMU_SOURCE=${PROJECT_SOURCE_DIR}")
endfunction()

# The script tests of the current folder: tests/*_netns.sh (label netns) and tests/*_system.sh
# (label system: the whole system in the testbed's world), named FOLDER_STEM.
function(pomu_script_tests folder)
  foreach(label netns system)
    file(GLOB scripts CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_${label}.sh)
    foreach(script ${scripts})
      get_filename_component(stem ${script} NAME_WE)
      pomu_script_test(${folder}_${stem} ${script} ${label})
    endforeach()
  endforeach()
endfunction()
