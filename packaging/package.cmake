# Installation layout and the Debian packages (`make package`): tessad here, the client
# packages in client/packaging/components.cmake. The service's fixed paths are
# absolute (/etc, /lib/systemd), so they are installed as such whatever the prefix. Both
# programs are administrators' tools (the socket is root's), so both live in sbin and their
# manual pages in section 8.

set(TESSAD_MAINTAINER "tessad maintainers <tessad-maintainers@corvane.com>"
    CACHE STRING "Maintainer of the Debian package: \"Name <address>\"")
set(TESSAD_PACKAGE_VERSION 1.0.0)
# Increased for a new package of the same program version.
set(TESSAD_PACKAGE_REVISION 1)

# What is installed without a component of its own belongs to the tessad package.
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME tessad)
install(TARGETS tessad tessactl RUNTIME DESTINATION sbin)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/tessad.service ${CMAKE_CURRENT_LIST_DIR}/tessad.socket
              ${CMAKE_CURRENT_LIST_DIR}/tessad-metrics.service
              ${CMAKE_CURRENT_LIST_DIR}/tessad-metrics.timer
        DESTINATION /lib/systemd/system)
install(PROGRAMS ${CMAKE_CURRENT_LIST_DIR}/write-metrics DESTINATION libexec/tessad)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/completion/tessactl ${CMAKE_CURRENT_LIST_DIR}/completion/tessad
        DESTINATION share/bash-completion/completions)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/config.xml DESTINATION /etc/corvane/tessad)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/tessad.logrotate DESTINATION /etc/logrotate.d
        RENAME tessad)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${PROJECT_SOURCE_DIR}/README.md
              ${PROJECT_SOURCE_DIR}/docs/operator-guide.md
        DESTINATION share/doc/tessad)

# Debian wants manual pages and the changelog compressed; gzip -n keeps the package
# reproducible (no name or time stamp inside).
set(TESSAD_COMPRESSED_DIR ${CMAKE_BINARY_DIR}/packaging)
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog ${TESSAD_COMPRESSED_DIR}/changelog.Debian
               @ONLY)
function(tessad_gzip source compressed)
  add_custom_command(
    OUTPUT ${compressed}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${TESSAD_COMPRESSED_DIR}
    COMMAND gzip -9n -c ${source} > ${compressed}
    DEPENDS ${source}
    VERBATIM)
endfunction()
set(TESSAD_MANPAGES_GZ)
foreach(page tessad.8 tessactl.8 tessad.conf.5)
  tessad_gzip(${CMAKE_CURRENT_LIST_DIR}/${page} ${TESSAD_COMPRESSED_DIR}/${page}.gz)
  list(APPEND TESSAD_MANPAGES_GZ ${TESSAD_COMPRESSED_DIR}/${page}.gz)
endforeach()
tessad_gzip(${TESSAD_COMPRESSED_DIR}/changelog.Debian ${TESSAD_COMPRESSED_DIR}/changelog.Debian.gz)
add_custom_target(tessad_manpages ALL DEPENDS ${TESSAD_MANPAGES_GZ}
                                              ${TESSAD_COMPRESSED_DIR}/changelog.Debian.gz)
list(FILTER TESSAD_MANPAGES_GZ EXCLUDE REGEX "\\.5\\.gz$")
install(FILES ${TESSAD_MANPAGES_GZ} DESTINATION share/man/man8)
install(FILES ${TESSAD_COMPRESSED_DIR}/tessad.conf.5.gz DESTINATION share/man/man5)
install(FILES ${TESSAD_COMPRESSED_DIR}/changelog.Debian.gz DESTINATION share/doc/tessad)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/lintian-overrides DESTINATION share/lintian/overrides
        RENAME tessad)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tessad)
set(CPACK_PACKAGE_VERSION ${TESSAD_PACKAGE_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${TESSAD_PACKAGE_REVISION})
set(CPACK_PACKAGE_CONTACT "${TESSAD_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "serves read-only repository files to local clients")
# Extended description lines stay within 80 columns; CPack indents each by one space.
# The synopsis is CPACK_PACKAGE_DESCRIPTION_SUMMARY.
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
       "tessad serves the files of one repository directory to local programs over\n"
       "a UNIX-domain socket, applying each caller's grant and deny rules and keeping\n"
       "a local content cache. tessactl sets its repository, checks its configuration,\n"
       "reloads and stops it, and fetches resources.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The maintainer scripts use deb-systemd-helper and deb-systemd-invoke.
# adduser: postinst creates the client group.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "init-system-helpers (>= 1.50), adduser")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS logrotate)
# The metrics timer writes for the node exporter's textfile collector.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS prometheus-node-exporter)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/debian/conffiles ${CMAKE_CURRENT_LIST_DIR}/debian/postinst
    ${CMAKE_CURRENT_LIST_DIR}/debian/prerm ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
include(${PROJECT_SOURCE_DIR}/client/packaging/components.cmake)
include(CPack)
