# Writes OUT, the header that gives the programs the project's version and
# the commit they are built from, run at every build (cmake -P) so that a
# new commit reaches the programs without a new configuration. The file is
# rewritten only when its text changes: only the files that include it are
# then compiled again.
#
#   -DSOURCE_DIR=...  the source tree (VERSION, and git's view of it)
#   -DOUT=...         the header to write
#   -DCOMMIT=...      the commit to name, where the tree is no git checkout
#                     (a source archive); "unknown" when neither says
#
# The commit is git's 12-digit short hash, with "+changes" when tracked
# files differ from it or there are new files it would track (as
# scripts/release names a release of such a tree).
file(STRINGS "${SOURCE_DIR}/VERSION" version LIMIT_COUNT 1)
string(STRIP "${version}" version)
if(NOT version MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$")
  message(FATAL_ERROR "VERSION holds \"${version}\", not MAJOR.MINOR.PATCH")
endif()

set(commit "")
find_program(GIT_PROGRAM git)
if(GIT_PROGRAM AND EXISTS "${SOURCE_DIR}/.git")
  execute_process(COMMAND "${GIT_PROGRAM}" -C "${SOURCE_DIR}" rev-parse --short=12 HEAD
    RESULT_VARIABLE rc OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0 AND head MATCHES "^[0-9a-f]+$")
    set(commit "${head}")
    execute_process(COMMAND "${GIT_PROGRAM}" -C "${SOURCE_DIR}" status --porcelain --untracked-files=normal
      RESULT_VARIABLE rc OUTPUT_VARIABLE changes ERROR_QUIET)
    if(NOT rc EQUAL 0 OR NOT changes STREQUAL "")
      string(APPEND commit "+changes")
    endif()
  endif()
endif()
if(commit STREQUAL "")
  if(COMMIT)
    set(commit "${COMMIT}")
  else()
    set(commit "unknown")
  endif()
endif()

set(text "// Made by cmake/version.cmake at build time: do not edit.
#pragma once
#define PROJECT_VERSION_TEXT \"${version}\"
#define PROJECT_COMMIT_TEXT \"${commit}\"
")
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
