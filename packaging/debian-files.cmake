# Run by CPack (CPACK_PRE_BUILD_SCRIPTS) on the files installed for the
# Debian package: the licence becomes Debian's copyright file, and the
# package's changelog and lintian's overrides join it. A plain
# `cmake --install` keeps LICENSE and gets none of these. (configure_file,
# not file(INSTALL), which would put DESTDIR before the path once more.)
set(root ${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX})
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
