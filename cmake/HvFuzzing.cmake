# Coverage-guided fuzzing with libFuzzer (clang only).
#
# The code under test is built a second time, instrumented for the fuzzer,
# AddressSanitizer and UBSan; the normal libraries stay as they are, so a
# clang build still ships and tests the same binaries as a g++ build.
#
# hv_fuzz_copy(<library>)
#   Defines <library>_fuzz: the same sources, include directories, definitions
#   and links as <library>, built instrumented. A linked library that has a
#   copy of its own (defined before) is replaced by that copy.
#
# hv_add_fuzzer(<name> SOURCES <files...> [LIBS <targets...>])
#   One libFuzzer target (an executable without main). It is part of the
#   `fuzzers` target, and of a CTest test <name>_replay (label fuzz) that runs
#   it once over every input of fuzz/corpus/<name>/ and fuzz/regressions/<name>/.

set(HV_FUZZ_SANITIZERS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
# Container and string bounds checks of libstdc++: out-of-range indexing
# aborts instead of reading a neighbour that ASan cannot see as foreign.
set(HV_FUZZ_DEFINITIONS _GLIBCXX_ASSERTIONS)

if(NOT TARGET fuzzers)
  add_custom_target(fuzzers)
endif()

function(hv_fuzz_copy original)
  set(copy ${original}_fuzz)
  get_target_property(sources ${original} SOURCES)
  get_target_property(source_dir ${original} SOURCE_DIR)
  set(absolute)
  foreach(source ${sources})
    if(IS_ABSOLUTE ${source})
      list(APPEND absolute ${source})
    else()
      list(APPEND absolute ${source_dir}/${source})
    endif()
  endforeach()
  add_library(${copy} STATIC EXCLUDE_FROM_ALL ${absolute})

  foreach(property INCLUDE_DIRECTORIES INTERFACE_INCLUDE_DIRECTORIES COMPILE_DEFINITIONS
                   INTERFACE_COMPILE_DEFINITIONS COMPILE_OPTIONS INTERFACE_COMPILE_OPTIONS COMPILE_FEATURES)
    get_target_property(value ${original} ${property})
    if(value)
      set_target_properties(${copy} PROPERTIES ${property} "${value}")
    endif()
  endforeach()
  foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
    get_target_property(links ${original} ${property})
    if(NOT links)
      continue()
    endif()
    set(mapped)
    foreach(link ${links})
      if(TARGET ${link}_fuzz)
        list(APPEND mapped ${link}_fuzz)
      elseif(link MATCHES "^\\$<LINK_ONLY:(.+)>$" AND TARGET ${CMAKE_MATCH_1}_fuzz)
        list(APPEND mapped "$<LINK_ONLY:${CMAKE_MATCH_1}_fuzz>")
      else()
        list(APPEND mapped ${link})
      endif()
    endforeach()
    set_target_properties(${copy} PROPERTIES ${property} "${mapped}")
  endforeach()

  target_compile_options(${copy} PRIVATE -fsanitize=fuzzer-no-link ${HV_FUZZ_SANITIZERS})
  target_compile_definitions(${copy} PRIVATE ${HV_FUZZ_DEFINITIONS})
endfunction()

function(hv_add_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer ${HV_FUZZ_SANITIZERS})
  target_compile_definitions(${name} PRIVATE ${HV_FUZZ_DEFINITIONS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer ${HV_FUZZ_SANITIZERS})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_dependencies(fuzzers ${name})

  # Every seed and every kept reproducer, each run once; a finding fails.
  set(corpus ${CMAKE_SOURCE_DIR}/fuzz/corpus/${name})
  set(regressions ${CMAKE_SOURCE_DIR}/fuzz/regressions/${name})
  add_test(NAME ${name}_replay COMMAND ${name} -runs=0 -timeout=30 ${corpus} ${regressions})
  set_tests_properties(${name}_replay PROPERTIES LABELS fuzz TIMEOUT 300)
endfunction()
