# Run by CPack (CPACK_PRE_BUILD_SCRIPTS) on the files installed for the
# Debian package: every man page must be there; the licence becomes
# Debian's copyright file, and the package's changelog and lintian's
# overrides join it. A plain
# `cmake --install` keeps LICENSE and gets none of these. (configure_file,
# not file(INSTALL), which would put DESTDIR before the path once more.)
set(root ${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX})

# No package without its man pages: a build configured without go-md2man
# leaves them out (with a warning), which is fine for a build tree but not
# for a package.
file(GLOB tol_page_sources ${CPACK_TOL_SOURCE_DIR}/doc/*.[1-8].md)
set(tol_missing_pages)
foreach(md ${tol_page_sources})
  get_filename_component(page ${md} NAME_WLE)
  string(REGEX MATCH "[1-8]$" section ${page})
  if(NOT EXISTS ${root}/share/man/man${section}/${page}.gz)
    list(APPEND tol_missing_pages ${page})
  endif()
endforeach()
if(tol_missing_pages)
  list(JOIN tol_missing_pages " " tol_missing_pages)
  message(FATAL_ERROR "no package without its man pages (missing: ${tol_missing_pages}): they are made by "
                      "go-md2man, which this build did not find. Install it (Debian: apt-get install go-md2man) "
                      "and configure the build again.")
endif()
set(doc ${root}/share/doc/tolvane)
set(overrides ${root}/share/lintian/overrides)
file(REMOVE ${doc}/LICENSE)
configure_file(${CPACK_TOL_SOURCE_DIR}/packaging/copyright ${doc}/copyright COPYONLY)
configure_file(${CPACK_TOL_BINARY_DIR}/changelog.Debian.gz ${doc}/changelog.Debian.gz COPYONLY)
configure_file(${CPACK_TOL_SOURCE_DIR}/packaging/lintian-overrides ${overrides}/tolvane COPYONLY)
file(CHMOD ${doc}/copyright ${doc}/changelog.Debian.gz ${overrides}/tolvane
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(CHMOD ${root}/share/lintian ${overrides}
     PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
