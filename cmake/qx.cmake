# Helpers that turn a folder into a library or a test binary, so that adding a
# source file never needs an edit here.

# qx_unity_batches(TARGET SRCS): with QX_UNITY_BUILD, the target compiles its files in batches of
# eight files of one folder each (files of a folder share most of their headers, which a batch
# parses once). Names local to a file must then be unique within its folder.
function(qx_unity_batches target)
  if(NOT QX_UNITY_BUILD)
    return()
  endif()
  foreach(src IN LISTS ARGN)
    get_filename_component(dir ${src} DIRECTORY)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
    string(MAKE_C_IDENTIFIER "${rel}" key)
    if(NOT DEFINED count_${key})
      set(count_${key} 0)
    endif()
    math(EXPR batch "${count_${key}} / 8")
    set_source_files_properties(${src} PROPERTIES UNITY_GROUP "${rel}/${batch}")
    math(EXPR count_${key} "${count_${key}} + 1")
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # A batch includes its files into one; gcc then takes their local types for a header's.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
endfunction()

# qx_module(NAME DIR [DEPS ...]): a static library of every .cpp below DIR
# (an interface library while the folder holds headers only).
function(qx_module name dir)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "/fuzz_[^/]*\\.cpp$")
  if(srcs)
    list(SORT srcs)
    add_library(${name} STATIC ${srcs})
    qx_unity_batches(${name} ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARGN})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARGN})
  endif()
endfunction()

# qx_tests(NAME DIRS [DEPS ...]): one GoogleTest binary of every *_test.cpp in DIRS (one folder, or a
# ;-list of them).
function(qx_tests name dirs)
  set(srcs)
  foreach(dir IN LISTS dirs)
    file(GLOB dir_srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*_test.cpp)
    list(APPEND srcs ${dir_srcs})
  endforeach()
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  # The test files themselves are optimised less than the code they test: they compile about a
  # quarter faster, and nothing they check depends on it.
  target_compile_options(${name} PRIVATE $<$<CONFIG:Release>:-O1>)
  list(SORT srcs)
  qx_unity_batches(${name} ${srcs})
  target_compile_definitions(${name} PRIVATE QX_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                             QX_BINARY_DIR="${PROJECT_BINARY_DIR}")
  set(props TIMEOUT 300)
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    # Programs of this build that a test starts run in the same emulator as the test.
    list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator)
    list(APPEND props ENVIRONMENT "QX_TEST_EMULATOR=${emulator}")
  endif()
  # Suites named *InChild are the halves that a test runs in a child process of its own (another
  # environment, a process exit); they are not cases by themselves, so ctest does not list them.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 PROPERTIES ${props}
                       TEST_FILTER "-*InChild.*"
                       WORKING_DIRECTORY ${PROJECT_BINARY_DIR})
endfunction()

# qx_fuzzers(DIR [DEPS ...]): a libFuzzer binary of every fuzz_*.cpp in DIR (clang only).
function(qx_fuzzers dir)
  if(NOT QX_FUZZ)
    return()
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/fuzz_*.cpp)
  foreach(src ${srcs})
    get_filename_component(n ${src} NAME_WE)
    add_executable(${n} ${src})
    target_compile_options(${n} PRIVATE -fsanitize=fuzzer)
    target_link_options(${n} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${n} PRIVATE ${ARGN})
  endforeach()
endfunction()

# qx_benches(DIR [DEPS ...]): one Google Benchmark binary per *.cpp in DIR.
function(qx_benches dir)
  file(GLOB srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.cpp)
  foreach(src ${srcs})
    get_filename_component(n ${src} NAME_WE)
    add_executable(bench_${n} ${src})
    target_link_libraries(bench_${n} PRIVATE ${ARGN} benchmark::benchmark Threads::Threads)
  endforeach()
endfunction()

# qx_test_dirs(OUT ROOT): ROOT and every folder below it, so that a new test folder needs no edit.
function(qx_test_dirs out root)
  set(dirs ${root})
  file(GLOB_RECURSE subs LIST_DIRECTORIES true ${PROJECT_SOURCE_DIR}/${root}/*)
  foreach(sub ${subs})
    if(IS_DIRECTORY ${sub})
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${sub})
      list(APPEND dirs ${rel})
    endif()
  endforeach()
  set(${out} ${dirs} PARENT_SCOPE)
endfunction()
