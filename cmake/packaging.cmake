# Installed files and the Debian package (cpack -G DEB, or cpack --preset release).
include(GNUInstallDirs)

# The Debian version of the program's version text: a pre-release sorts before its release.
file(STRINGS ${CMAKE_SOURCE_DIR}/src/base/version.h _nimbrel_version_line
     REGEX "cliVersion = \"[^\"]+\"")
string(REGEX REPLACE ".*cliVersion = \"([^\"]+)\".*" "\\1" NIMBREL_VERSION_TEXT
       "${_nimbrel_version_line}")
string(REPLACE "-" "~" _nimbrel_debian_upstream "${NIMBREL_VERSION_TEXT}")
if(NOT NIMBREL_VERSION_TEXT MATCHES "^${PROJECT_VERSION}")
  message(FATAL_ERROR "program version ${NIMBREL_VERSION_TEXT} does not start with the project "
                      "version ${PROJECT_VERSION}")
endif()

set(NIMBREL_PACKAGE_MAINTAINER "nimbrel-cli maintainers <nimbrel-cli@corvane.example>"
    CACHE STRING "Maintainer field of the Debian package")

set(_nimbrel_docdir ${CMAKE_INSTALL_DATADIR}/doc/nimbrel-cli)
set(_nimbrel_gz ${CMAKE_BINARY_DIR}/compressed)
# -n leaves the name and time out, so the package's bytes do not depend on when it was built.
foreach(_pair "man/nimbrel-cli.1:nimbrel-cli.1.gz" "packaging/changelog:changelog.Debian.gz")
  string(REPLACE ":" ";" _pair "${_pair}")
  list(GET _pair 0 _in)
  list(GET _pair 1 _out)
  add_custom_command(
    OUTPUT ${_nimbrel_gz}/${_out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_nimbrel_gz}
    COMMAND sh -c "gzip -9n -c \"$1\" > \"$2\"" sh ${CMAKE_SOURCE_DIR}/${_in} ${_nimbrel_gz}/${_out}
    DEPENDS ${CMAKE_SOURCE_DIR}/${_in}
    VERBATIM)
  list(APPEND _nimbrel_compressed ${_nimbrel_gz}/${_out})
endforeach()
add_custom_target(nimbrel_compressed_docs ALL DEPENDS ${_nimbrel_compressed})

install(TARGETS nimbrel-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${_nimbrel_gz}/nimbrel-cli.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES completions/nimbrel-cli.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME nimbrel-cli)
install(FILES completions/_nimbrel-cli DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES ${_nimbrel_gz}/changelog.Debian.gz packaging/copyright DESTINATION ${_nimbrel_docdir})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME nimbrel-cli)
set(CPACK_PACKAGE_VERSION ${_nimbrel_debian_upstream})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "command-line client for JSON-RPC and MCP tool gateways")
# CPack puts the summary in front as the synopsis line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "nimbrel-cli lists the tools of a remote JSON-RPC 2.0 or MCP gateway as help,
calls one tool with a JSON object of arguments (numbers kept exactly as typed)
and prints the outcome as one indented JSON document. It finds a bearer token
on its own and can obtain one with a browser OAuth login.")
set(CPACK_DEBIAN_PACKAGE_VERSION ${_nimbrel_debian_upstream})
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${NIMBREL_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Opened at run time on first use, where dpkg-shlibdeps cannot see them; 7.85.0 brought
# CURLOPT_PROTOCOLS_STR. CPack adds the libraries it finds to these.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libcurl4 (>= 7.85.0), libssl3 (>= 3.0.0), zlib1g (>= 1:1.1.4), libbrotli1 (>= 1.0.9)")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "xdg-utils, bash-completion")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
