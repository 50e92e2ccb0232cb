# Run by CPack on the staged files before it packs them: strips every ELF file as Debian does,
# the symbols and also the .comment and .note sections that only name the tools that built it.
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(path IN LISTS staged)
  if(IS_SYMLINK "${path}")
    continue()
  endif()
  file(READ "${path}" magic LIMIT 4 HEX)
  if(NOT magic STREQUAL "7f454c46")
    continue()
  endif()
  if(path MATCHES "\\.so$")
    set(what --strip-unneeded)
  else()
    set(what --strip-all)
  endif()
  execute_process(COMMAND "${CPACK_VUTRA_STRIP}" ${what} --remove-section=.comment --remove-section=.note "${path}"
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()
