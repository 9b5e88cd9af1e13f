# hv_layer(<target> ROOT <dir> FOLDER <folder> [BELOW <layer targets...>]
#          [SOURCES <files...>] [LIBS <targets...>] [PUBLIC_INCLUDES <dirs...>])
#
# One layer of the code: a static library built from the .cpp files of
# <dir>/<folder> (or from SOURCES when given) that links only the layers named
# in BELOW. Headers are included from the layer's folder name
# ("<folder>/<header>.h"). A layer sees its own folder and the folders of the
# layers below it, and nothing else: each layer gets an include directory of
# its own in the build tree holding links to exactly those folders, so an
# include that points upward does not build.
#
# Every source is compiled once, into its layer; the shared library and the
# tests link the same layer libraries.
function(hv_layer target)
  cmake_parse_arguments(L "" "ROOT;FOLDER" "BELOW;SOURCES;LIBS;PUBLIC_INCLUDES" ${ARGN})
  if(NOT L_ROOT OR NOT L_FOLDER)
    message(FATAL_ERROR "hv_layer(${target}): ROOT and FOLDER are required")
  endif()
  set(sources ${L_SOURCES})
  if(NOT sources)
    file(GLOB sources CONFIGURE_DEPENDS ${L_ROOT}/${L_FOLDER}/*.cpp)
  endif()

  # The folders this layer may include from: its own and those of every layer
  # below it (each lower layer's list already holds its own lower layers).
  set(folders "${L_FOLDER}=${L_ROOT}/${L_FOLDER}")
  foreach(lower ${L_BELOW})
    get_target_property(lower_folders ${lower} HV_LAYER_FOLDERS)
    if(NOT lower_folders)
      message(FATAL_ERROR "hv_layer(${target}): ${lower} is not a layer defined before it")
    endif()
    list(APPEND folders ${lower_folders})
  endforeach()
  list(REMOVE_DUPLICATES folders)

  set(view ${CMAKE_BINARY_DIR}/layer_views/${target})
  file(REMOVE_RECURSE ${view})
  file(MAKE_DIRECTORY ${view})
  foreach(entry ${folders})
    string(REPLACE "=" ";" pair "${entry}")
    list(GET pair 0 name)
    list(GET pair 1 path)
    if(EXISTS ${view}/${name})
      message(FATAL_ERROR "hv_layer(${target}): two layers below it share the folder name ${name}")
    endif()
    file(CREATE_LINK ${path} ${view}/${name} SYMBOLIC)
  endforeach()

  add_library(${target} STATIC ${sources})
  set_target_properties(${target} PROPERTIES HV_LAYER_FOLDERS "${folders}")
  target_include_directories(${target} PUBLIC ${view} ${L_PUBLIC_INCLUDES})
  target_link_libraries(${target} PUBLIC ${L_BELOW} ${L_LIBS})
endfunction()
