# `cpack -G DEB` (or `cpack --preset deb`): a Debian package of what the
# install rules put in place, under /usr.

set(CPACK_PACKAGE_NAME vorn)
set(CPACK_PACKAGE_VENDOR "vorn developers")
set(CPACK_PACKAGE_CONTACT "vorn developers <vorn-dev@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "revision control for single text files")
set(CPACK_PACKAGE_DESCRIPTION
    "A small family of command-line tools that keep the version history of single "
    "text files. Each working file dir/name has one repository file at dir/VORN/name. "
    "revput checks versions in, revget checks them out or prints them, revlist lists "
    "them, revdiff shows what changed between them, revmark marks a version as taken "
    "for editing, revstatus shows which working files changed since which version, "
    "revcheck checks repository files for damage, and revimport brings in the "
    "history of a file kept by RCS or git.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION vcs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# revimport runs rlog and co, or git, to read the history it imports.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "rcs, git")
# The programs are linked statically, the C and C++ libraries too (see
# vorn_program in CMakeLists.txt), so they need no shared library and the
# package depends on nothing; only a build that links them dynamically (not
# g++, or with sanitizers) lets dpkg-shlibdeps find its runtime libraries.
if(NOT VORN_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

include(CPack)
