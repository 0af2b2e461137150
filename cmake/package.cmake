# The Debian package: cpack -G DEB in a build folder.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME mbport)
set(CPACK_PACKAGE_CONTACT "mbport maintainers <maintainers@mbport.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Move metabase subtrees to and from port files")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Dependencies (libsqlite3 and the C++ runtime) read off the binaries.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded at run time, for stores in a PostgreSQL database only.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS libpq5)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
