# The libraries of src/ are layers: each lives in a folder of its own, and
# its files include headers by folder ("graphics/TBitmap.h"), from its own
# folder and from the layers it is built on, never from one above.
#
#   imgview_add_layer(<target> FOLDER <folder> ROOT <include root>
#                     SOURCES <files...> [USES <layer targets...>]
#                     [LINKS <other libraries...>] [QT_FREE ALL | <files...>])
#
# FOLDER is the folder as includes name it, relative to ROOT (the include
# root the layer exports). USES are the layers below: linked publicly, and
# their folders (and those they use in turn) are the only ones its includes
# may name. QT_FREE files include no Qt header, directly or through the
# headers they include. A check (cmake/CheckLayer.cmake) holds the layer to
# both rules at configure time and again whenever one of its files changes.
set(IMGVIEW_CHECK_LAYER "${CMAKE_CURRENT_LIST_DIR}/CheckLayer.cmake")

function(imgview_add_layer target)
  cmake_parse_arguments(L "" "FOLDER;ROOT" "SOURCES;USES;LINKS;QT_FREE" ${ARGN})
  add_library(${target} STATIC ${L_SOURCES})
  target_include_directories(${target} PUBLIC "${L_ROOT}")
  target_link_libraries(${target} PUBLIC ${L_USES} ${L_LINKS})

  imgview_gather_layers(${target} "${L_FOLDER}" "${L_ROOT}" ${L_USES})
  get_target_property(folders ${target} IMGVIEW_FOLDERS)
  get_target_property(roots ${target} IMGVIEW_ROOTS)
  imgview_check_layer(${target} "${L_ROOT}/${L_FOLDER}" "${folders}" "${roots}" "${L_QT_FREE}")
endfunction()

# A library that only gathers layers (src/platform's parts as one).
function(imgview_add_layer_group target)
  add_library(${target} INTERFACE)
  target_link_libraries(${target} INTERFACE ${ARGN})
  imgview_gather_layers(${target} "" "" ${ARGN})
endfunction()

# Records on target the folders its files may include from, and the include
# roots they are found under: its own (when given) and those of the layers
# it is built on, which gathered theirs in turn.
function(imgview_gather_layers target folder root)
  set(folders ${folder})
  set(roots ${root})
  foreach(below IN LISTS ARGN)
    get_target_property(more ${below} IMGVIEW_FOLDERS)
    get_target_property(more_roots ${below} IMGVIEW_ROOTS)
    list(APPEND folders ${more})
    list(APPEND roots ${more_roots})
  endforeach()
  list(REMOVE_DUPLICATES folders)
  list(REMOVE_DUPLICATES roots)
  set_target_properties(${target} PROPERTIES IMGVIEW_FOLDERS "${folders}" IMGVIEW_ROOTS "${roots}")
endfunction()

function(imgview_check_layer target dir folders roots qt_free)
  # Lists travel to the script with "|" between their items.
  string(REPLACE ";" "|" folders "${folders}")
  string(REPLACE ";" "|" roots "${roots}")
  string(REPLACE ";" "|" qt_free "${qt_free}")
  set(args -DLAYER=${target} "-DDIR=${dir}" "-DFOLDERS=${folders}" "-DROOTS=${roots}" "-DQT_FREE=${qt_free}")
  execute_process(COMMAND ${CMAKE_COMMAND} ${args} -P "${IMGVIEW_CHECK_LAYER}"
                  RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "The ${target} layer includes what it may not (see above)")
  endif()
  file(GLOB files CONFIGURE_DEPENDS "${dir}/*.h" "${dir}/*.cpp")
  set(stamp "${CMAKE_CURRENT_BINARY_DIR}/${target}.layer-checked")
  add_custom_command(OUTPUT "${stamp}"
                     COMMAND ${CMAKE_COMMAND} ${args} -P "${IMGVIEW_CHECK_LAYER}"
                     COMMAND ${CMAKE_COMMAND} -E touch "${stamp}"
                     DEPENDS ${files} "${IMGVIEW_CHECK_LAYER}"
                     COMMENT "Checking the includes of the ${target} layer"
                     VERBATIM)
  add_custom_target(${target}_layer_check DEPENDS "${stamp}")
  add_dependencies(${target} ${target}_layer_check)
endfunction()
