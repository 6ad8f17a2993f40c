# Version fields printed by `ferrox version`. Each can be set on the cmake command line;
# otherwise they come from git when the source is a checkout, else "dev" / "unknown".
set(FERROX_BUILD_VERSION "" CACHE STRING "Version printed by ferrox (default: git tag, else dev)")
set(FERROX_BUILD_COMMIT "" CACHE STRING "Commit printed by ferrox (default: git, else unknown)")
set(FERROX_BUILD_DATE "" CACHE STRING "Build date printed by ferrox (default: commit date, else unknown)")

find_package(Git QUIET)
function(_ferrox_git out)
  set(${out} "" PARENT_SCOPE)
  if(GIT_FOUND AND EXISTS "${CMAKE_SOURCE_DIR}/.git")
    execute_process(COMMAND "${GIT_EXECUTABLE}" ${ARGN}
                    WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
                    OUTPUT_VARIABLE value OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE rc ERROR_QUIET)
    if(rc EQUAL 0)
      set(${out} "${value}" PARENT_SCOPE)
    endif()
  endif()
endfunction()

set(build_version "${FERROX_BUILD_VERSION}")
if(build_version STREQUAL "")
  _ferrox_git(build_version describe --tags --abbrev=0)
  if(build_version STREQUAL "")
    set(build_version "dev")
  endif()
endif()
set(build_commit "${FERROX_BUILD_COMMIT}")
if(build_commit STREQUAL "")
  _ferrox_git(build_commit rev-parse --short=12 HEAD)
  if(build_commit STREQUAL "")
    set(build_commit "unknown")
  endif()
endif()
set(build_date "${FERROX_BUILD_DATE}")
if(build_date STREQUAL "")
  _ferrox_git(build_date log -1 --format=%cd --date=format:%Y-%m-%dT%H:%M:%SZ)
  if(build_date STREQUAL "")
    set(build_date "unknown")
  endif()
endif()

# The deb package wants a version that starts with a digit.
string(REGEX REPLACE "^v" "" FERROX_PACKAGE_VERSION "${build_version}")
if(NOT FERROX_PACKAGE_VERSION MATCHES "^[0-9]")
  set(FERROX_PACKAGE_VERSION "${PROJECT_VERSION}~${build_version}")
endif()

# The release archive's name; "~" orders versions for Debian only, and is awkward in a
# file name.
string(REPLACE "~" "-" archive_version "${FERROX_PACKAGE_VERSION}")
set(FERROX_ARCHIVE_NAME "ferrox-${archive_version}-linux-${CMAKE_SYSTEM_PROCESSOR}")

set(FERROX_VERSION_TEXT "${build_version}")
set(FERROX_COMMIT_TEXT "${build_commit}")
set(FERROX_DATE_TEXT "${build_date}")
configure_file("${CMAKE_SOURCE_DIR}/src/base/build_info.cpp.in"
               "${CMAKE_BINARY_DIR}/generated/build_info.cpp" @ONLY)
message(STATUS "ferrox ${build_version} (${build_commit}) built ${build_date}")
