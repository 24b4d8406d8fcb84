# CPack runs this after staging each component and before building the
# packages. The agent's package installs at / (it owns /etc, /var and /lib
# paths); the library's components are installed with the relative paths of a
# plain `cmake --install` (lib/, include/) and belong below /usr.
foreach(component lib dev)
  set(root "${CPACK_TEMPORARY_DIRECTORY}/${component}")
  if(NOT IS_DIRECTORY "${root}")
    continue()
  endif()
  file(GLOB entries RELATIVE "${root}" "${root}/*")
  file(MAKE_DIRECTORY "${root}/usr")
  foreach(entry IN LISTS entries)
    if(NOT entry STREQUAL "usr")
      file(RENAME "${root}/${entry}" "${root}/usr/${entry}")
    endif()
  endforeach()
endforeach()
