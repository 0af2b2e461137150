# The Debian package: cpack -G DEB in a build folder.
# tests/check_package.sh runs lintian on it and fails on any error or warning.

# The package's copyright file and Debian changelog, in
# /usr/share/doc/mbport. A plain cmake --install puts them in
# ${CMAKE_INSTALL_DOCDIR} under its prefix as well. The changelog is gzipped
# at maximum compression and without a timestamp, as Debian wants it; its
# newest entry names the version of project(), which the package test checks.
set(package_changelog ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
mbport_gzip(${PROJECT_SOURCE_DIR}/debian/changelog ${package_changelog})
add_custom_target(package_changelog ALL DEPENDS ${package_changelog})
install(FILES ${PROJECT_SOURCE_DIR}/debian/copyright ${package_changelog}
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME mbport)
set(CPACK_PACKAGE_CONTACT "mbport maintainers <maintainers@mbport.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Move metabase subtrees to and from port files")
# The long description; CPack puts the summary above it and indents it the
# way the control file needs. Lines stay under 80 columns, and an empty line
# separates paragraphs.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [=[
mbport moves a subtree of a metabase to and from a binary port file. A
metabase is a persistent tree of keys holding numbered data items, stored
in a SQLite file or in a shared PostgreSQL database.

mbctl is the store's admin tool: it creates, inspects and changes keys and
items, reads port files as text, and plans and restores.]=])
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Dependencies (libsqlite3 and the C++ runtime) read off the binaries.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded at run time, for stores in a PostgreSQL database only.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS libpq5)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# CPack installs with --strip into its own staging folder, so the programs
# in the package carry no symbols while a plain cmake --install keeps them.
set(CPACK_STRIP_FILES TRUE)
include(CPack)
