# Installation layout and the Debian package (`make package`). The service's fixed paths are
# absolute (/etc, /lib/systemd), so they are installed as such whatever the prefix.

install(TARGETS tessad RUNTIME DESTINATION sbin)
install(TARGETS tessactl RUNTIME DESTINATION bin)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/tessad.service DESTINATION /lib/systemd/system)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/config.xml DESTINATION /etc/corvane/tessad)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/tessad.logrotate DESTINATION /etc/logrotate.d
        RENAME tessad)

# Debian wants manual pages compressed; gzip -n keeps the package reproducible.
set(TESSAD_MANPAGES tessad.8 tessactl.8)
set(TESSAD_MANPAGES_GZ)
foreach(page ${TESSAD_MANPAGES})
  set(compressed ${CMAKE_BINARY_DIR}/packaging/${page}.gz)
  add_custom_command(
    OUTPUT ${compressed}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
    COMMAND gzip -9n -c ${CMAKE_CURRENT_LIST_DIR}/${page} > ${compressed}
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/${page}
    VERBATIM)
  list(APPEND TESSAD_MANPAGES_GZ ${compressed})
endforeach()
add_custom_target(tessad_manpages ALL DEPENDS ${TESSAD_MANPAGES_GZ})
install(FILES ${TESSAD_MANPAGES_GZ} DESTINATION share/man/man8)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tessad)
set(CPACK_PACKAGE_VERSION 1.0.0)
set(CPACK_PACKAGE_CONTACT "tessad maintainers <tessad@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "serves read-only repository files to local clients")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "tessad serves the files of one repository directory to local programs over a "
       "UNIX-domain socket, applying each caller's grant and deny rules and keeping a local "
       "content cache. tessactl sets its repository, reloads and stops it, and fetches "
       "resources.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS logrotate)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/debian/conffiles ${CMAKE_CURRENT_LIST_DIR}/debian/postinst
    ${CMAKE_CURRENT_LIST_DIR}/debian/prerm ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
include(CPack)
