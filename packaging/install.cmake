# What `cmake --install` puts in place: the four programs, the sample
# installation with its command tolvane-sample, toldb's bash completion and
# the documents (doc/ installs the man pages). `--target package` makes the
# Debian package tolvane of exactly these files, with /usr as prefix.

install(TARGETS tolstart tolutl07 ovlsplit toldb RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(tol_file_perms OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set(tol_dir_perms OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The sample: the files make-installation.sh copies from.
set(tol_sample_dir ${CMAKE_INSTALL_DATADIR}/tolvane/sample)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/sample/diskette ${CMAKE_SOURCE_DIR}/sample/system
        DESTINATION ${tol_sample_dir}
        FILE_PERMISSIONS ${tol_file_perms} DIRECTORY_PERMISSIONS ${tol_dir_perms})
install(FILES ${CMAKE_SOURCE_DIR}/sample/names.schema ${CMAKE_SOURCE_DIR}/sample/tolnpath.schema
              ${CMAKE_SOURCE_DIR}/sample/users.jsonl ${CMAKE_SOURCE_DIR}/sample/paths.jsonl
        DESTINATION ${tol_sample_dir} PERMISSIONS ${tol_file_perms})

# The command is make-installation.sh told where the sample's files lie,
# relative to itself (so it works under any prefix and DESTDIR), and run by
# bash itself rather than whichever bash PATH offers.
file(RELATIVE_PATH tol_sample_rel ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_DATADIR}/tolvane/sample)
file(READ ${CMAKE_SOURCE_DIR}/sample/make-installation.sh tol_script)
string(REPLACE "\nsample_data=.\n" "\nsample_data=${tol_sample_rel}\n" tol_script "${tol_script}")
string(REPLACE "#!/usr/bin/env bash\n" "#!/bin/bash\n" tol_script "${tol_script}")
# Its own name in its usage comment.
string(REPLACE "\n# Usage: make-installation.sh " "\n# Usage: tolvane-sample " tol_script "${tol_script}")
if(NOT tol_script MATCHES "\nsample_data=${tol_sample_rel}\n" OR NOT tol_script MATCHES "\n# Usage: tolvane-sample ")
  message(FATAL_ERROR "sample/make-installation.sh has no line sample_data=. or no line # Usage: make-installation.sh")
endif()
file(WRITE ${CMAKE_BINARY_DIR}/tolvane-sample "${tol_script}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/sample/make-installation.sh)
install(PROGRAMS ${CMAKE_BINARY_DIR}/tolvane-sample DESTINATION ${CMAKE_INSTALL_BINDIR})

# toldb's completion, where bash-completion looks for it by the command's name.
set(tol_completion ${CMAKE_SOURCE_DIR}/tools/toldb.bash-completion)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools)
if(EXISTS ${tol_completion})
  install(FILES ${tol_completion} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
          RENAME toldb PERMISSIONS ${tol_file_perms})
endif()

# The documents: the README and the licence. The Debian package has the
# licence as Debian's copyright file instead, and the package's changelog
# compressed as Debian installs it (-n: no name or time stamp, so that
# builds are the same); packaging/debian-files.cmake puts them in.
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/LICENSE
        DESTINATION ${CMAKE_INSTALL_DOCDIR} PERMISSIONS ${tol_file_perms})
find_program(GZIP_PROGRAM gzip REQUIRED)
set(tol_changelog ${CMAKE_BINARY_DIR}/changelog.Debian.gz)
add_custom_command(OUTPUT ${tol_changelog}
  COMMAND ${GZIP_PROGRAM} -9n -c ${CMAKE_SOURCE_DIR}/packaging/changelog > ${tol_changelog}
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog VERBATIM)
add_custom_target(changelog ALL DEPENDS ${tol_changelog})

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tolvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# The Debian revision is the one of the changelog's latest entry, whose
# upstream version must be the project's.
file(STRINGS ${CMAKE_SOURCE_DIR}/packaging/changelog tol_changelog_head LIMIT_COUNT 1)
if(NOT tol_changelog_head MATCHES "^tolvane \\(${PROJECT_VERSION}-([0-9]+)\\) ")
  message(FATAL_ERROR "packaging/changelog: its first entry is not of version ${PROJECT_VERSION}-N: ${tol_changelog_head}")
endif()
set(CPACK_DEBIAN_PACKAGE_RELEASE ${CMAKE_MATCH_1})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "TOLVANE kit developers <tolvane-kit@lists.example.org>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "installation kit of the TOLVANE mail system")
set(CPACK_PACKAGE_DESCRIPTION [=[
The installation kit of TOLVANE, the mail and group-productivity system for
MS-DOS networks, rebuilt as Linux programs that keep the product's files,
texts, batch files and exit codes:
 - tolstart adds users to an installed mail system;
 - tolutl07 is one step of an installation batch procedure;
 - ovlsplit splits the product's overlay file and joins it again;
 - toldb creates, inspects, checks and repairs the product's databases.
A sample installation and the command tolvane-sample that lays it out are
included. All state lives in the installations an administrator lays out.]=])
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${tol_dir_perms})
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/packaging/debian-files.cmake)
set(CPACK_TOL_SOURCE_DIR ${CMAKE_SOURCE_DIR})
set(CPACK_TOL_BINARY_DIR ${CMAKE_BINARY_DIR})
include(CPack)
