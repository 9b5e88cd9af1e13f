# hv_add_gtest(<name> SOURCES <files...> [LIBS <targets...>] [LABELS <labels...>]
#              [WAITING_CASES <Suite.Case...>] [TIMEOUT <seconds>] [RESOURCE_LOCK <name>])
# One GoogleTest executable, registered case by case with CTest. Tests learn
# where things are through compile definitions rather than the environment,
# so a test binary run by hand behaves as under ctest.
#
# The label "waits" marks a case whose time is mostly real time waited out
# (a peer's silence, a session's time-out): such cases use little of the
# machine, so a run may give them more parallel jobs than it has cores. An
# executable whose cases all wait takes it in LABELS; WAITING_CASES gives it
# to the named cases alone. scripts/test runs them in a ctest run of their
# own, beside the others, where a RESOURCE_LOCK would not keep them apart
# from the other holders: a test with a lock never waits.
function(hv_add_gtest name)
  cmake_parse_arguments(T "" "TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS;LABELS;WAITING_CASES" ${ARGN})
  if(T_RESOURCE_LOCK AND ("waits" IN_LIST T_LABELS OR T_WAITING_CASES))
    message(FATAL_ERROR "${name}: a test with a resource lock cannot be labelled waits")
  endif()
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
  # The cases are listed when the executable is linked, not when ctest
  # starts: ctest would write the list while another ctest run started beside
  # it (scripts/test runs the waiting cases so) reads it, and the reader could
  # take half a list without a word. A binary that cannot list its cases fails
  # the build, and make removes it, so the next build lists again.
  gtest_discover_tests(${name}
    DISCOVERY_MODE POST_BUILD
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${first_label}" ${lock_property})
  if(label_count GREATER 1 OR T_WAITING_CASES)
    set(labels_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
    set(waiting_labels ${T_LABELS} waits)
    set(script "if(DEFINED ${name}_TESTS)\n")
    if(label_count GREATER 1)
      string(APPEND script "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${T_LABELS}\")\n")
    endif()
    # A case that is not there (renamed, removed) is named at every run.
    foreach(case IN LISTS T_WAITING_CASES)
      string(APPEND script
        "  list(FIND ${name}_TESTS \"${case}\" found)\n"
        "  if(found EQUAL -1)\n"
        "    message(WARNING \"${name}: no case ${case} to label waits\")\n"
        "  else()\n"
        "    set_tests_properties(\"${case}\" PROPERTIES LABELS \"${waiting_labels}\")\n"
        "  endif()\n")
    endforeach()
    string(APPEND script "endif()\n")
    file(WRITE "${labels_file}" "${script}")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_file}")
  endif()
endfunction()
