# The Debian packages (`cpack -G DEB` in the build directory), one per component:
#   corvane-config-agent  component deb, below
#   libcorvane1           component lib: /usr/lib/libcorvane.so.<major> (see cmake/Library.cmake)
#   libcorvane-dev        component dev: headers, libcorvane.so, libcorvane.a, the CMake package, corvane.pc
# The agent's files are a component of their own, left out of a plain `cmake --install`:
#   /usr/bin/corvane-config-agent -> /usr/lib/corvane/bin/corvane-config-agent
#   /usr/bin/corvane-devcentre
#   /etc/corvane/corvane-config-agent.yaml      (0600, a conffile)
#   /var/lib/corvane/{config -> /etc/corvane, run/}   the agent's data directory (-data-dir), start directory
#   /var/log/corvane  (-log-dir; also reached as /usr/lib/corvane/logs for a start without the flag)
#   /lib/systemd/system/corvane-config-agent.service, corvane-devcentre.service (installed, not started)
# The system user corvane-devcentre is created for the development centre only;
# the agent runs as root, since it writes files and runs commands for other services.
set(CORVANE_DOC_DIR /usr/share/doc/corvane)
set(CORVANE_RUN_DIR /var/lib/corvane/run)
set(CORVANE_BIN_DIR /usr/bin)
set(CORVANE_AGENT_ARGS " -config /etc/corvane/corvane-config-agent.yaml -data-dir /var/lib/corvane -log-dir /var/log/corvane")
configure_file(corvane-config-agent.service.in ${CMAKE_CURRENT_BINARY_DIR}/deb/corvane-config-agent.service @ONLY)

set(deb_args COMPONENT deb EXCLUDE_FROM_ALL)
install(TARGETS corvane-config-agent RUNTIME DESTINATION usr/lib/corvane/bin ${deb_args})
install(TARGETS corvane-devcentre RUNTIME DESTINATION usr/bin ${deb_args})
install(FILES corvane-config-agent.yaml DESTINATION etc/corvane PERMISSIONS OWNER_READ OWNER_WRITE ${deb_args})
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/deb/corvane-config-agent.service deb/corvane-devcentre.service
        DESTINATION lib/systemd/system ${deb_args})
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION usr/share/doc/corvane ${deb_args})
install(DIRECTORY DESTINATION var/lib/corvane/run ${deb_args})
install(DIRECTORY DESTINATION var/log/corvane ${deb_args})
install(CODE [[
  set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  file(MAKE_DIRECTORY "${root}/usr/bin" "${root}/var/lib/corvane")
  file(CREATE_LINK ../lib/corvane/bin/corvane-config-agent "${root}/usr/bin/corvane-config-agent" SYMBOLIC)
  file(CREATE_LINK /var/log/corvane "${root}/usr/lib/corvane/logs" SYMBOLIC)
  file(CREATE_LINK /etc/corvane "${root}/var/lib/corvane/config" SYMBOLIC)
]] ${deb_args})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvane-config-agent)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Corvane maintainers <corvane@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "mirrors configuration files from a configuration centre onto this host")
set(CPACK_DEBIAN_DEB_DESCRIPTION
    "mirrors configuration files from a configuration centre onto this host\nThe agent keeps listed configuration files and groups in step with the centre,\nchecks them before they replace the live files and runs their post commands.\nThe package also carries corvane-devcentre, a configuration centre for development.")
# One package per component.
set(CPACK_COMPONENTS_ALL deb lib dev)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_DEB_PACKAGE_NAME corvane-config-agent)
set(CPACK_DEBIAN_DEB_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_DEB_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_DEB_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_SOURCE_DIR}/deb/conffiles
    ${CMAKE_CURRENT_SOURCE_DIR}/deb/postinst ${CMAKE_CURRENT_SOURCE_DIR}/deb/postrm)

# The library packages. Their files are installed with the plain prefix-relative
# paths of `cmake --install` (lib/, include/); deb_lib_layout.cmake moves them
# below usr/ in the staging tree, as the agent's package installs at /.
set(CPACK_DEBIAN_LIB_PACKAGE_NAME libcorvane${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIB_DESCRIPTION
    "client library of the Corvane configuration centre\nlibcorvane fetches and watches configuration files and groups over gRPC,\ncaches and decrypts them, reports events and metrics, and finds, registers\nand balances service instances through the discovery service.")
# shlibs and the ldconfig trigger for the package that holds the shared
# library (the only one with a soname); dependants get libcorvane1 (>= this version).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# dpkg runs ldconfig once after the package is installed or removed.
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_SOURCE_DIR}/deb/lib/triggers)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libcorvane-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_DESCRIPTION
    "client library of the Corvane configuration centre: development files\nHeaders, the static archive, the CMake package (find_package(Corvane))\nand the pkg-config file (corvane) of libcorvane.")
# The headers use fmt and yaml-cpp; the static archive needs the rest at link time.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
    "libcorvane${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION}), libfmt-dev, libyaml-cpp-dev, libgrpc++-dev, libprotobuf-dev, libssl-dev, zlib1g-dev, liblzma-dev, libcpp-httplib-dev, nlohmann-json3-dev, pkg-config")
set(CPACK_DEBIAN_DEV_PACKAGE_SHLIBDEPS OFF)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/deb_lib_layout.cmake)
include(CPack)
