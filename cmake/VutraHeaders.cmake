# Each library target exposes its own headers and no others: its public include folder is a
# staging folder of its own in the build tree, holding links to its headers under their paths from
# src/. "platform/net/Fetch.h" still names the file, but only a target that links vutra_net (or
# a target linking it publicly) finds it, so an include the link graph does not allow fails to build.
#
#   vutra_headers(<target>)                  every header of the current folder and of its
#                                            subfolders that have no CMakeLists.txt of their own
#   vutra_headers(<target> FILES a.h b.h)    exactly these headers (folders with several targets)
function(vutra_headers target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "FILES")
  set(stage ${PROJECT_BINARY_DIR}/include/${target})
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  if(arg_FILES)
    set(headers ${arg_FILES})
  else()
    file(GLOB_RECURSE headers CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} *.h)
    # A subfolder with a CMakeLists.txt of its own holds another target's headers.
    file(GLOB_RECURSE lists RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} */CMakeLists.txt)
    foreach(other IN LISTS lists)
      get_filename_component(sub ${other} DIRECTORY)
      list(FILTER headers EXCLUDE REGEX "^${sub}/")
    endforeach()
  endif()
  file(REMOVE_RECURSE ${stage})
  foreach(header IN LISTS headers)
    get_filename_component(dir ${stage}/${rel}/${header} DIRECTORY)
    file(MAKE_DIRECTORY ${dir})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${header} ${stage}/${rel}/${header} SYMBOLIC)
  endforeach()
  target_include_directories(${target} PUBLIC ${stage})
endfunction()
