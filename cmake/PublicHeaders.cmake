# Proves that every public header of the library compiles on its own, with
# nothing on the include path but the public API (corvane_sdk_api) and its
# third-party dependencies: one generated source file per header.
function(corvane_check_public_headers)
  set(include_dir ${PROJECT_SOURCE_DIR}/src/sdk/include)
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS RELATIVE ${include_dir} ${include_dir}/corvane/*.h)
  set(sources)
  foreach(header IN LISTS headers)
    string(MAKE_C_IDENTIFIER ${header} id)
    set(source ${CMAKE_BINARY_DIR}/public_headers/${id}.cc)
    file(CONFIGURE OUTPUT ${source} CONTENT "#include \"${header}\"\n")
    list(APPEND sources ${source})
  endforeach()
  add_library(corvane_public_headers_check OBJECT ${sources})
  target_link_libraries(corvane_public_headers_check PRIVATE corvane_sdk_api)
  corvane_warnings(corvane_public_headers_check)
endfunction()
