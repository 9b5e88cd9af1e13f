# hv_add_gtest(<name> SOURCES <files...> [LIBS <targets...>] [LABELS <labels...>]
#              [TIMEOUT <seconds>] [RESOURCE_LOCK <name>])
# One GoogleTest executable, registered case by case with CTest. Tests learn
# where things are through compile definitions rather than the environment,
# so a test binary run by hand behaves as under ctest.
function(hv_add_gtest name)
  cmake_parse_arguments(T "" "TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads ${CMAKE_DL_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    HV_SOURCE_ROOT="${CMAKE_SOURCE_DIR}"
    HV_BINARY_DIR="${CMAKE_BINARY_DIR}"
    HV_BIN_DIR="${HV_OUTPUT_DIR}")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(lock_property)
  if(T_RESOURCE_LOCK)
    set(lock_property RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  # gtest_discover_tests flattens a property's list value, so that a second
  # label would be read as a property name: several labels are set on the
  # discovered tests by an include file of their own, read after the list.
  list(LENGTH T_LABELS label_count)
  set(first_label)
  if(label_count GREATER 0)
    list(GET T_LABELS 0 first_label)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${first_label}" ${lock_property})
  if(label_count GREATER 1)
    set(labels_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
    file(WRITE "${labels_file}"
      "if(DEFINED ${name}_TESTS)\n"
      "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${T_LABELS}\")\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_file}")
  endif()
endfunction()
