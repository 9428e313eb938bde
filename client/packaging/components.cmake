# The client packages built beside tessad from the same `make package`: libtessa1 (the shared
# library), libtessa-dev (header, pkg-config file, CMake package, manual pages) and
# python3-tessa (the Python module). Included by packaging/package.cmake before CPack, after the
# tessad package's own settings, which it turns into that package's alone.

set(TESSA_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})
set(TESSA_PACKAGE_VERSION "${TESSAD_PACKAGE_VERSION}-${TESSAD_PACKAGE_REVISION}")

# Manual pages, compressed; the functions of a family get a page that sources the family's.
set(tessa_manpages_gz)
set(tessa_man_dir ${TESSAD_COMPRESSED_DIR}/man3)
foreach(page tessa tessa_fetch tessa_handle)
  tessad_gzip(${PROJECT_SOURCE_DIR}/client/libtessa/man/${page}.3 ${tessa_man_dir}/${page}.3.gz)
  list(APPEND tessa_manpages_gz ${tessa_man_dir}/${page}.3.gz)
endforeach()
foreach(link tessa_status_name:tessa tessa_fetch_fd:tessa_fetch tessa_fetch_cb:tessa_fetch
        tessa_start:tessa_handle tessa_handle_fd:tessa_handle tessa_handle_events:tessa_handle
        tessa_handle_timeout:tessa_handle tessa_handle_continue:tessa_handle
        tessa_handle_result:tessa_handle tessa_handle_free:tessa_handle)
  string(REPLACE ":" ";" link ${link})
  list(GET link 0 name)
  list(GET link 1 family)
  file(WRITE ${tessa_man_dir}/${name}.3 ".so man3/${family}.3\n")
  tessad_gzip(${tessa_man_dir}/${name}.3 ${tessa_man_dir}/${name}.3.gz)
  list(APPEND tessa_manpages_gz ${tessa_man_dir}/${name}.3.gz)
endforeach()

# Each package's changelog and copyright, in its own documentation directory.
set(tessa_package_docs)
foreach(entry "libtessa1:the shared library libtessa"
        "libtessa-dev:the development files of libtessa"
        "python3-tessa:the Python module tessa, built on libtessa")
  string(REGEX REPLACE ":.*" "" package "${entry}")
  string(REGEX REPLACE "^[^:]*:" "" what "${entry}")
  configure_file(${TESSA_PACKAGING_DIR}/changelog.in ${TESSAD_COMPRESSED_DIR}/${package}/changelog.Debian
                 @ONLY)
  tessad_gzip(${TESSAD_COMPRESSED_DIR}/${package}/changelog.Debian
              ${TESSAD_COMPRESSED_DIR}/${package}/changelog.Debian.gz)
  list(APPEND tessa_package_docs ${TESSAD_COMPRESSED_DIR}/${package}/changelog.Debian.gz)
  install(FILES ${TESSAD_COMPRESSED_DIR}/${package}/changelog.Debian.gz
                ${PROJECT_SOURCE_DIR}/packaging/copyright
          DESTINATION share/doc/${package} COMPONENT ${package})
endforeach()
add_custom_target(tessa_package_files ALL DEPENDS ${tessa_manpages_gz} ${tessa_package_docs})
install(FILES ${tessa_manpages_gz} DESTINATION share/man/man3 COMPONENT libtessa-dev)
foreach(package libtessa1 libtessa-dev python3-tessa)
  install(FILES ${TESSA_PACKAGING_DIR}/${package}/lintian-overrides
          DESTINATION share/lintian/overrides RENAME ${package} COMPONENT ${package})
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/client/python/tessa/__init__.py
              ${PROJECT_SOURCE_DIR}/client/python/tessa/py.typed
        DESTINATION lib/python3/dist-packages/tessa COMPONENT python3-tessa)

# One package per component; what package.cmake set for the whole package is tessad's.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL tessad libtessa1 libtessa-dev python3-tessa)
set(CPACK_DEBIAN_TESSAD_PACKAGE_NAME tessad)
foreach(field PACKAGE_DEPENDS PACKAGE_RECOMMENDS PACKAGE_CONTROL_EXTRA PACKAGE_SECTION)
  set(CPACK_DEBIAN_TESSAD_${field} "${CPACK_DEBIAN_${field}}")
  unset(CPACK_DEBIAN_${field})
endforeach()
# Each package's description begins with its own synopsis: CPack would put the package-wide
# summary in front of every one, unless that summary is its default.
set(CPACK_DEBIAN_TESSAD_DESCRIPTION
    "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}\n${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)

set(CPACK_DEBIAN_LIBTESSA1_PACKAGE_NAME libtessa1)
set(CPACK_DEBIAN_LIBTESSA1_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBTESSA1_PACKAGE_CONTROL_EXTRA ${TESSA_PACKAGING_DIR}/libtessa1/symbols
                                                 ${TESSA_PACKAGING_DIR}/libtessa1/triggers)
string(CONCAT CPACK_DEBIAN_LIBTESSA1_DESCRIPTION
       "library to fetch resources from tessad\n"
       "libtessa fetches resources from a running tessad over its UNIX-domain socket,\n"
       "blocking or from an event loop. This package holds the shared library.")

set(CPACK_DEBIAN_LIBTESSA-DEV_PACKAGE_NAME libtessa-dev)
set(CPACK_DEBIAN_LIBTESSA-DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_LIBTESSA-DEV_PACKAGE_DEPENDS "libtessa1 (= ${TESSA_PACKAGE_VERSION})")
string(CONCAT CPACK_DEBIAN_LIBTESSA-DEV_DESCRIPTION
       "library to fetch resources from tessad - development files\n"
       "libtessa fetches resources from a running tessad over its UNIX-domain socket,\n"
       "blocking or from an event loop. This package holds the header, the pkg-config\n"
       "file, the CMake package and the manual pages.")

set(CPACK_DEBIAN_PYTHON3-TESSA_PACKAGE_NAME python3-tessa)
set(CPACK_DEBIAN_PYTHON3-TESSA_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON3-TESSA_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON3-TESSA_PACKAGE_DEPENDS
    "python3:any (>= 3.9), libtessa1 (>= ${TESSAD_PACKAGE_VERSION})")
string(CONCAT CPACK_DEBIAN_PYTHON3-TESSA_DESCRIPTION
       "Python module to fetch resources from tessad\n"
       "The module tessa fetches resources from a running tessad over its UNIX-domain\n"
       "socket, blocking or as asyncio coroutines, through libtessa.")

set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
