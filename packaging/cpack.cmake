# The Debian packages: one per install component, named and described the
# Debian way; what they need from the system is computed from the binaries
# by dpkg-shlibdeps, only the dependencies between our own packages are
# named here.
set(EKVO_MAINTAINER "EkvoLink developers <ekvolink@example.org>" CACHE STRING
  "Maintainer of the Debian packages (name <address>)")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ekvolink)
set(CPACK_PACKAGE_VENDOR "EkvoLink developers")
set(CPACK_PACKAGE_VERSION ${EKVO_LIB_VERSION})
set(CPACK_PACKAGE_CONTACT "${EKVO_MAINTAINER}")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
# Files are staged under DESTDIR with the package's own prefix, so what is
# written at install time (the activation file, ekvolink.pc) names /usr.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL lib dev tools)
if(EKVO_WINDOW)
  list(APPEND CPACK_COMPONENTS_ALL demo)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Our own libraries are found in the build folder.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "")
foreach(t EkvoLink Automation AutomationClient)
  get_target_property(_dir ${t} BINARY_DIR)
  list(APPEND CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${_dir})
endforeach()
list(REMOVE_DUPLICATES CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_COMPONENT_DEV_DEPENDS lib)
set(CPACK_COMPONENT_TOOLS_DEPENDS lib)
set(CPACK_COMPONENT_DEMO_DEPENDS tools)

set(CPACK_DEBIAN_LIB_PACKAGE_NAME libekvolink2)
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
# The loader's cache is brought up to date by libc's ldconfig trigger, not
# by maintainer scripts (which CPack writes anyway; they are taken out after
# the build).
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_SOURCE_DIR}/debian/libekvolink2/triggers)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/no_ldconfig_scripts.cmake)
set(CPACK_DEBIAN_LIB_DESCRIPTION "link between shop software and an electronic cash register
The register link: one session with one electronic cash register per
process over a serial line, both serial protocols of the seven served
models, and error logs. Shop and back-office programs program articles,
read back sales and pay-outs, delete the goods base, read the model,
version, factory number and Z-report flags, and send keyboard commands.

This package holds the shared libraries libEkvoLink and libAutomation (the
automation strings of its C interface).")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libekvolink-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_DESCRIPTION "link between shop software and a cash register - development files
The register link: one session with one electronic cash register per
process over a serial line.

This package holds the C header EkvoLink.h, the pkg-config file ekvolink,
the CMake package EkvoLink and the manual page of the C interface.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ekvo)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
if(EKVO_TOOLS_POSTINST)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA ${EKVO_TOOLS_POSTINST})
endif()
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "command-line tools and D-Bus server for electronic cash registers
Works with an electronic cash register over a serial line while the
register serves customers on its own:
 - ekvo: program, list and delete the goods base, read the register's
   model, version and Z-report flags, send keyboard commands;
 - EkvoServer: the automation object EkvoServer.OffLine on the D-Bus
   session bus, started by the bus for any client;
 - autocall: late-bound calls of automation objects from the shell;
 - ekvo-sim: a simulated register on a pseudo-terminal.")

set(CPACK_DEBIAN_DEMO_PACKAGE_NAME ekvo-demo)
set(CPACK_DEBIAN_DEMO_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_DEMO_DESCRIPTION "demonstration window for electronic cash registers
EkvoDemo is the operator's window onto the automation object
EkvoServer.OffLine: it opens a session with a register, calls every
method and reads every property of the object (Qt 6 Widgets).")

include(CPack)
