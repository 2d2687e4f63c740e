# Run by cpack after it has built the packages (CPACK_POST_BUILD_SCRIPTS).
#
# CPack gives every package with a library in /usr/lib a postinst and a
# postrm that only call ldconfig, and has no switch to leave them out. A
# Debian library package calls no ldconfig of its own: libc's ldconfig
# trigger, which libekvolink2 activates (debian/libekvolink2/triggers),
# brings the loader's cache up to date. So these two scripts are taken out
# of the package's control member again, and only when they are exactly
# CPack's ldconfig calls.
find_program(EKVO_AR ar REQUIRED)
find_program(EKVO_TAR tar REQUIRED)
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  get_filename_component(name "${deb}" NAME)
  set(work "${CPACK_TOPLEVEL_DIRECTORY}/no-ldconfig/${name}")
  file(REMOVE_RECURSE "${work}")
  file(MAKE_DIRECTORY "${work}/control")
  execute_process(COMMAND "${EKVO_AR}" x "${deb}" control.tar.gz WORKING_DIRECTORY "${work}"
    RESULT_VARIABLE r ERROR_VARIABLE e)
  if(NOT r EQUAL 0)
    message(FATAL_ERROR "${name}: cannot read its control member: ${e}")
  endif()
  execute_process(COMMAND "${EKVO_TAR}" -xzf ../control.tar.gz WORKING_DIRECTORY "${work}/control"
    RESULT_VARIABLE r ERROR_VARIABLE e)
  if(NOT r EQUAL 0)
    message(FATAL_ERROR "${name}: cannot unpack its control member: ${e}")
  endif()
  set(dropped "")
  foreach(script postinst postrm)
    set(path "${work}/control/${script}")
    if(EXISTS "${path}")
      file(READ "${path}" text)
      # CPack's script: a shebang, set -e and ldconfig for one argument.
      string(REGEX REPLACE "[ \t\n]+" " " flat "${text}")
      if(flat MATCHES "^#!/bin/sh set -e if \\[ \"\\$1\" = \"[a-z]+\" \\]; then ldconfig fi ?$")
        file(REMOVE "${path}")
        list(APPEND dropped ${script})
      endif()
    endif()
  endforeach()
  if(dropped)
    file(GLOB members RELATIVE "${work}/control" "${work}/control/*")
    list(SORT members)
    list(TRANSFORM members PREPEND "./")
    execute_process(
      COMMAND "${EKVO_TAR}" --owner=0 --group=0 --numeric-owner --format=gnu -czf ../control.tar.gz ${members}
      WORKING_DIRECTORY "${work}/control" RESULT_VARIABLE r ERROR_VARIABLE e)
    if(NOT r EQUAL 0)
      message(FATAL_ERROR "${name}: cannot pack its control member: ${e}")
    endif()
    # Replaced in place: the member keeps its place between debian-binary
    # and the data.
    execute_process(COMMAND "${EKVO_AR}" r "${deb}" control.tar.gz WORKING_DIRECTORY "${work}"
      RESULT_VARIABLE r ERROR_VARIABLE e)
    if(NOT r EQUAL 0)
      message(FATAL_ERROR "${name}: cannot write its control member: ${e}")
    endif()
    message(STATUS "${name}: without CPack's ldconfig scripts (${dropped}); libc's trigger runs ldconfig")
  endif()
  file(REMOVE_RECURSE "${work}")
endforeach()
