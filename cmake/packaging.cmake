# The Debian package: `cpack -G DEB` in a Release build directory builds
# oauth-relay_<version>_amd64.deb with the binary (installed by src/), the systemd
# service and its socket, its environment file and the manual page. scripts/check-deploy builds it
# and checks it with lintian.

set(OAUTH_RELAY_MAINTAINER "oauth-relay developers <oauth-relay@example.org>" CACHE STRING
    "Maintainer of the Debian package: name <address>")

set(deb_dir ${PROJECT_SOURCE_DIR}/deploy/debian)
set(deb_out ${PROJECT_BINARY_DIR}/debian)

# The system service and its settings sit at the system's own places whatever the
# prefix: a package installs them there, and DESTDIR still applies.
install(FILES ${PROJECT_SOURCE_DIR}/deploy/systemd/oauth-relay.service
              ${PROJECT_SOURCE_DIR}/deploy/systemd/oauth-relay.socket
        DESTINATION /lib/systemd/system)
install(FILES ${deb_dir}/oauth-relay.default
        DESTINATION /etc/default RENAME oauth-relay)

# Debian wants the documentation compressed with gzip -9n (no name, no time stamp),
# so the package is the same whenever it is built.
configure_file(${deb_dir}/changelog.in ${deb_out}/changelog @ONLY)
find_program(GZIP_EXECUTABLE gzip REQUIRED)
find_program(SCDOC_EXECUTABLE scdoc)
set(man_src ${PROJECT_SOURCE_DIR}/deploy/man/oauth-relay.1.scd)
add_custom_command(
  OUTPUT ${deb_out}/changelog.gz
  COMMAND ${GZIP_EXECUTABLE} -9nf -k ${deb_out}/changelog
  DEPENDS ${deb_out}/changelog VERBATIM)
set(doc_outputs ${deb_out}/changelog.gz)
if(SCDOC_EXECUTABLE)
  add_custom_command(
    OUTPUT ${deb_out}/oauth-relay.1.gz
    COMMAND sh -c "${SCDOC_EXECUTABLE} < \"$1\" | ${GZIP_EXECUTABLE} -9n > \"$2\"" sh
            ${man_src} ${deb_out}/oauth-relay.1.gz
    DEPENDS ${man_src} VERBATIM)
  list(APPEND doc_outputs ${deb_out}/oauth-relay.1.gz)
  install(FILES ${deb_out}/oauth-relay.1.gz DESTINATION share/man/man1)
else()
  message(STATUS "scdoc not found: the manual page is left out (scripts/install-deps installs it)")
endif()
add_custom_target(oauth-relay-docs ALL DEPENDS ${doc_outputs})
install(FILES ${deb_dir}/copyright ${deb_out}/changelog.gz DESTINATION share/doc/oauth-relay)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME oauth-relay)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${OAUTH_RELAY_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${OAUTH_RELAY_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The token exchange verifies the upstream's certificate against the system's roots.
# The libraries linked (libssl3, libnghttp2-14, zlib1g, libutf8proc) come from shlibdeps.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"OAuth 2.0 authorisation-code relay for the Enedis Data Connect API
A small stateless HTTP service that lets many calling instances share one
registered callback at the upstream: it sends the user's browser to the
consent page and back to the caller, and performs the authorisation-code and
refresh-token requests for the caller.

The package holds a sandboxed systemd service, which is not enabled on
installation: set REDIRECT_URI in /etc/default/oauth-relay first.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${deb_dir}/conffiles ${deb_dir}/postinst ${deb_dir}/prerm ${deb_dir}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
