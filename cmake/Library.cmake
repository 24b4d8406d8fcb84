# libcorvane as other projects link it.
#
# Inside the tree the client library is many static subsystem libraries
# (corvane_sdk and everything it links). A user links one library instead:
#   corvane         libcorvane.so.<major>, only the CORVANE_EXPORT API visible
#   corvane_static  libcorvane.a, the same objects in one archive
# Both are made of the object files of every subsystem library corvane_sdk
# reaches, so there is one compile of each source. Those libraries are built
# position-independent with hidden visibility for that reason; the agent, the
# centre and the tests link them statically as before.
#
# Installed: the public headers (include/corvane, plus the few base headers
# they include), both libraries, the CMake package Corvane (Corvane::corvane,
# Corvane::corvane_static) and corvane.pc / corvane-static.pc. Component
# "lib" holds the shared library, component "dev" the rest.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The headers of src/base/include the public headers include (directly or through each other).
set(CORVANE_INSTALLED_BASE_HEADERS
    aggregate_error.h blocking_queue.h duration_text.h export.h mutex.h result.h source_location.h
    thread_annotations.h)

# Walks the link interface of `target`, collecting the project's own static
# libraries (into the variable named by `out_internal`) and everything else it
# links (into `out_external`: imported targets, flags, system libraries).
function(_corvane_link_closure target out_internal out_external)
  set(internal)
  set(external)
  set(pending ${target})
  set(seen)
  while(pending)
    list(POP_FRONT pending item)
    # Private dependencies of static libraries appear as $<LINK_ONLY:...>.
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
    if(item IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${item})
    if(NOT TARGET ${item})
      list(APPEND external ${item})
      continue()
    endif()
    get_target_property(imported ${item} IMPORTED)
    if(imported)
      list(APPEND external ${item})
      continue()
    endif()
    get_target_property(type ${item} TYPE)
    if(type STREQUAL "STATIC_LIBRARY" OR type STREQUAL "OBJECT_LIBRARY")
      list(APPEND internal ${item})
    elseif(NOT type STREQUAL "INTERFACE_LIBRARY")
      message(FATAL_ERROR "libcorvane cannot bundle ${item} (a ${type})")
    endif()
    get_target_property(links ${item} INTERFACE_LINK_LIBRARIES)
    if(links)
      list(APPEND pending ${links})
    endif()
  endwhile()
  set(${out_internal} ${internal} PARENT_SCOPE)
  set(${out_external} ${external} PARENT_SCOPE)
endfunction()

function(corvane_user_library)
  # Imported targets are visible only in the directory that found them; the
  # libraries below link what subdirectories found for themselves.
  find_package(Protobuf REQUIRED)
  find_package(gRPC CONFIG REQUIRED)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(CPPHTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  pkg_check_modules(LZMA REQUIRED IMPORTED_TARGET liblzma)
  _corvane_link_closure(corvane_sdk internal external)

  set(objects)
  set(link_options)
  foreach(lib IN LISTS internal)
    set_target_properties(${lib} PROPERTIES POSITION_INDEPENDENT_CODE ON CXX_VISIBILITY_PRESET hidden
                                            C_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
    list(APPEND objects $<TARGET_OBJECTS:${lib}>)
    get_target_property(options ${lib} INTERFACE_LINK_OPTIONS)
    if(options)
      list(APPEND link_options ${options})
    endif()
  endforeach()
  # What the public headers need of a user's build: fmt and yaml-cpp appear in
  # them; everything else is the library's own business.
  set(public_deps fmt::fmt yaml-cpp Threads::Threads)
  set(private_deps ${external})
  list(REMOVE_ITEM private_deps ${public_deps})
  message(STATUS "libcorvane bundles ${internal}; links ${external}")

  set(include_dirs $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/src/sdk/include>
                   $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/src/base/include>
                   $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

  add_library(corvane SHARED ${objects})
  target_include_directories(corvane INTERFACE ${include_dirs})
  target_link_libraries(corvane PUBLIC ${public_deps} PRIVATE ${private_deps})
  target_link_options(corvane PRIVATE ${link_options}
                      "LINKER:--version-script=${PROJECT_SOURCE_DIR}/cmake/libcorvane.map")
  # Every symbol resolved at link time, so a missing dependency shows here and
  # not in a user's program. Sanitizer builds leave their runtime's symbols to
  # the executable (clang links it there only).
  if(NOT CORVANE_SANITIZE AND NOT CORVANE_TSAN AND NOT CORVANE_FUZZ)
    target_link_options(corvane PRIVATE "LINKER:--no-undefined")
  endif()
  set_target_properties(
    corvane
    PROPERTIES VERSION ${PROJECT_VERSION}
               SOVERSION ${PROJECT_VERSION_MAJOR}
               LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/libcorvane.map
               EXPORT_NAME corvane)

  add_library(corvane_static STATIC ${objects})
  target_include_directories(corvane_static INTERFACE ${include_dirs})
  # A static archive hands its dependencies to whoever links it.
  target_link_libraries(corvane_static PUBLIC ${public_deps} ${private_deps})
  # The schema's descriptor tables are referenced by name only (see proto/); a
  # program linking the archive must pull them in too.
  target_link_options(corvane_static INTERFACE ${link_options})
  set_target_properties(corvane_static PROPERTIES OUTPUT_NAME corvane EXPORT_NAME corvane_static)

  # Installation. Headers first.
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/src/sdk/include/corvane DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
          COMPONENT dev FILES_MATCHING PATTERN "*.h")
  list(TRANSFORM CORVANE_INSTALLED_BASE_HEADERS PREPEND ${PROJECT_SOURCE_DIR}/src/base/include/corvane/base/
       OUTPUT_VARIABLE base_headers)
  install(FILES ${base_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/corvane/base COMPONENT dev)

  install(
    TARGETS corvane corvane_static
    EXPORT CorvaneTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib NAMELINK_COMPONENT dev
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)

  set(cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Corvane)
  install(EXPORT CorvaneTargets NAMESPACE Corvane:: DESTINATION ${cmake_dir} COMPONENT dev)
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/CorvaneConfig.cmake.in
                                ${CMAKE_CURRENT_BINARY_DIR}/CorvaneConfig.cmake INSTALL_DESTINATION ${cmake_dir})
  write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/CorvaneConfigVersion.cmake
                                   COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/CorvaneConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/CorvaneConfigVersion.cmake
          DESTINATION ${cmake_dir} COMPONENT dev)

  # pkg-config. The names below are the .pc modules Debian's -dev packages ship
  # for the imported targets the library links.
  set(pc_private_requires)
  set(pc_private_libs)
  foreach(dep IN LISTS private_deps)
    if(dep STREQUAL "gRPC::grpc++")
      list(APPEND pc_private_requires grpc++)
    elseif(dep STREQUAL "gRPC::grpc")
      list(APPEND pc_private_requires grpc)
    elseif(dep STREQUAL "protobuf::libprotobuf")
      list(APPEND pc_private_requires protobuf)
    elseif(dep STREQUAL "OpenSSL::Crypto")
      list(APPEND pc_private_requires libcrypto)
    elseif(dep STREQUAL "OpenSSL::SSL")
      list(APPEND pc_private_requires libssl)
    elseif(dep STREQUAL "ZLIB::ZLIB")
      list(APPEND pc_private_requires zlib)
    elseif(dep STREQUAL "PkgConfig::CPPHTTPLIB")
      list(APPEND pc_private_requires cpp-httplib)
    elseif(dep STREQUAL "PkgConfig::LZMA")
      list(APPEND pc_private_requires liblzma)
    elseif(dep STREQUAL "nlohmann_json::nlohmann_json")
      # Header-only: nothing to link.
    elseif(dep MATCHES "^-l")
      list(APPEND pc_private_libs ${dep})
    elseif(dep MATCHES "^[A-Za-z0-9_.+-]+$" AND NOT TARGET ${dep})
      list(APPEND pc_private_libs -l${dep})
    else()
      message(FATAL_ERROR "corvane.pc: no pkg-config name known for ${dep}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES pc_private_requires)
  list(REMOVE_DUPLICATES pc_private_libs)
  foreach(option IN LISTS link_options)
    string(REPLACE "LINKER:" "-Wl," option "${option}")
    list(APPEND pc_private_libs ${option})
  endforeach()
  list(APPEND pc_private_libs -pthread)
  list(JOIN pc_private_requires " " CORVANE_PC_REQUIRES_PRIVATE)
  list(JOIN pc_private_libs " " CORVANE_PC_LIBS_PRIVATE)
  # Relocatable: the prefix is found from where the file lies.
  file(RELATIVE_PATH CORVANE_PC_PREFIX_FROM_PCDIR /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/corvane.pc.in ${CMAKE_CURRENT_BINARY_DIR}/corvane.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/corvane.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
endfunction()
