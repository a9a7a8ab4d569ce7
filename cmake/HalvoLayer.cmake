# Each layer library gives its consumers an include root of its own in the
# build tree, so that "layer/File.h" resolves only for a target that links the
# layer (directly, or through a library whose headers include it). An include
# of a higher layer, or of one the target does not link, then fails to compile
# instead of building quietly against code the target should not know.
#
# A root holds one symbolic link per header, not a link to the folder: a
# folder's subfolders are layers of their own (link/hidapi), and
# link/ holds two libraries, the plain link and its Qt glue.

# halvo_layer(<target> <folder> [HEADERS <name>...] [EXCEPT <name>...] [ROOT <name>])
# Gives <target> the headers of <folder> (relative to the project root) as
# "<folder>/<name>": the names listed in HEADERS, or else every *.h directly in
# the folder but those listed in EXCEPT. ROOT names the root when the target
# has more than one (a folder and its subfolder: app, app/modes); by default
# it is the target's name.
function(halvo_layer target folder)
  cmake_parse_arguments(ARG "" "ROOT" "HEADERS;EXCEPT" ${ARGN})
  if(NOT ARG_ROOT)
    set(ARG_ROOT ${target})
  endif()
  set(source_dir "${PROJECT_SOURCE_DIR}/${folder}")
  if(ARG_HEADERS)
    set(names ${ARG_HEADERS})
  else()
    # A header added later makes the build configure again and link it in.
    file(GLOB names CONFIGURE_DEPENDS RELATIVE "${source_dir}" "${source_dir}/*.h")
    if(ARG_EXCEPT)
      list(REMOVE_ITEM names ${ARG_EXCEPT})
    endif()
  endif()

  set(root "${PROJECT_BINARY_DIR}/include/${ARG_ROOT}")
  halvo_link_headers("${source_dir}" "${root}/${folder}" ${names})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE "$<BUILD_INTERFACE:${root}>")
  else()
    target_include_directories(${target} PUBLIC "$<BUILD_INTERFACE:${root}>")
  endif()
endfunction()

# Makes <dir> hold exactly one symbolic link per name, to the file of that name
# in <source_dir>; links of headers that were removed or moved go away.
function(halvo_link_headers source_dir dir)
  set(names ${ARGN})
  file(MAKE_DIRECTORY "${dir}")
  file(GLOB present LIST_DIRECTORIES true RELATIVE "${dir}" "${dir}/*")
  foreach(name IN LISTS present)
    if(NOT name IN_LIST names)
      halvo_remove_entry("${dir}/${name}")
    endif()
  endforeach()
  foreach(name IN LISTS names)
    if(NOT EXISTS "${source_dir}/${name}")
      message(FATAL_ERROR "No header ${source_dir}/${name} to give an include root")
    endif()
    set(current "")
    if(IS_SYMLINK "${dir}/${name}")
      file(READ_SYMLINK "${dir}/${name}" current)
    endif()
    if(NOT current STREQUAL "${source_dir}/${name}")
      halvo_remove_entry("${dir}/${name}")
      file(CREATE_LINK "${source_dir}/${name}" "${dir}/${name}" SYMBOLIC)
    endif()
  endforeach()
endfunction()

# Removes a link itself, never what it points to (a link may name a source
# folder); anything else there is the build's own.
function(halvo_remove_entry path)
  if(IS_SYMLINK "${path}")
    file(REMOVE "${path}")
  elseif(EXISTS "${path}")
    file(REMOVE_RECURSE "${path}")
  endif()
endfunction()

# halvo_add_layering_check(<test name> <target> <header> BUILDS|MISSING)
# A ctest entry that compiles a source holding nothing but #include "<header>"
# with the include directories <target>'s own sources compile with. MISSING
# passes only when the compiler fails for want of exactly that header, so a
# broken compile command cannot pass it; BUILDS shows the command works.
function(halvo_add_layering_check name target header expect)
  add_test(NAME ${name}
    COMMAND ${CMAKE_COMMAND}
      "-DCOMPILER=${CMAKE_CXX_COMPILER}"
      "-DSTANDARD=${CMAKE_CXX20_STANDARD_COMPILE_OPTION}"
      "-DINCLUDES=$<JOIN:$<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>,|>"
      "-DHEADER=${header}"
      "-DEXPECT=${expect}"
      "-DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/layering/${name}"
      -P "${PROJECT_SOURCE_DIR}/cmake/CheckLayerInclude.cmake")
  # A compile keeps a core busy.
  set_tests_properties(${name} PROPERTIES RESOURCE_GROUPS "cores:1" LABELS fast)
endfunction()

# halvo_no_gui_headers(<target>)
# The target links Qt Core alone, and the build proves it: Qt's umbrella include
# folder would still resolve <QtGui/...> and <QtWidgets/...>, so the target gets
# a folder searched before it that holds, for every header of those modules, one
# of the same name that stops the compile with a message. A target that needs a
# window cannot include one by mistake.
function(halvo_no_gui_headers target)
  set(root "${PROJECT_BINARY_DIR}/include/no-gui")
  if(NOT EXISTS "${root}/.made")
    get_target_property(qt_includes Qt6::Core INTERFACE_INCLUDE_DIRECTORIES)
    set(umbrella "")
    foreach(dir IN LISTS qt_includes)
      if(EXISTS "${dir}/QtCore/QtCore" AND EXISTS "${dir}/QtWidgets")
        set(umbrella "${dir}")
      endif()
    endforeach()
    if(umbrella STREQUAL "")
      message(FATAL_ERROR "No Qt include folder with QtWidgets beside QtCore was found")
    endif()
    foreach(module QtGui QtWidgets QtOpenGL QtOpenGLWidgets)
      file(GLOB headers RELATIVE "${umbrella}/${module}" "${umbrella}/${module}/*")
      foreach(header IN LISTS headers)
        if(NOT IS_DIRECTORY "${umbrella}/${module}/${header}")
          file(WRITE "${root}/${module}/${header}"
            "#error \"Qt Core only here: ${module}/${header} belongs to a window\"\n")
        endif()
      endforeach()
    endforeach()
    file(WRITE "${root}/.made" "")
  endif()
  target_include_directories(${target} BEFORE PRIVATE "${root}")
endfunction()

# halvo_compile_against(<target> <library>...)
# <target> compiles as if it linked each <library> (their include roots and
# Qt's, their definitions and options, transitively), but links none of them:
# for code that takes those libraries' symbols from another binary at run
# time, which must not carry a copy of its own.
function(halvo_compile_against target)
  foreach(library IN LISTS ARGN)
    target_include_directories(${target} PUBLIC "$<TARGET_PROPERTY:${library},INTERFACE_INCLUDE_DIRECTORIES>")
    target_compile_definitions(${target} PUBLIC "$<TARGET_PROPERTY:${library},INTERFACE_COMPILE_DEFINITIONS>")
    target_compile_options(${target} PUBLIC "$<TARGET_PROPERTY:${library},INTERFACE_COMPILE_OPTIONS>")
  endforeach()
endfunction()
