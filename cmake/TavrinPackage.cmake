# Installation and the Debian package.
#
# `cmake --install` lays out the node (bin/), its console pages
# (share/tavrin-core/web, the built web/dist included), this guide
# (share/doc/tavrin-core) and the systemd unit; `cpack` (scripts/package)
# wraps the same tree into a .deb for the /usr prefix whose dependencies
# dpkg-shlibdeps reads from the node's libraries, so they are Debian's
# runtime library packages and nothing else.
include(GNUInstallDirs)

set(TAVRIN_PACKAGE_NAME tavrin-core)
set(TAVRIN_WEB_DIR ${CMAKE_INSTALL_DATADIR}/${TAVRIN_PACKAGE_NAME}/web)
set(TAVRIN_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/${TAVRIN_PACKAGE_NAME})
# systemd reads units from <prefix>/lib/systemd/system for /usr and /usr/local.
set(TAVRIN_UNIT_DIR lib/systemd/system)

# The open-file limit that gives the console its largest connection cap:
# the cap is (limit - reserved) / 2, at most the ceiling, both read from
# the console's settings so the unit follows them.
file(READ ${PROJECT_SOURCE_DIR}/src/console/config.hpp console_config)
string(REGEX MATCH "kMaxConnectionsCeiling = ([0-9']+);" ceiling_match "${console_config}")
set(ceiling "${CMAKE_MATCH_1}")
string(REGEX MATCH "reserved_descriptors = ([0-9']+);" reserved_match "${console_config}")
set(reserved "${CMAKE_MATCH_1}")
if(NOT ceiling_match OR NOT reserved_match)
  message(FATAL_ERROR "src/console/config.hpp: kMaxConnectionsCeiling or reserved_descriptors not found; "
                      "the unit's LimitNOFILE is derived from them")
endif()
string(REPLACE "'" "" ceiling "${ceiling}")
string(REPLACE "'" "" reserved "${reserved}")
math(EXPR open_files "2 * ${ceiling} + ${reserved}")

# web/dist comes from `npm run build:web`: without it the install stops
# rather than lay out a console without its script.
install(CODE "
  if(NOT EXISTS \"${PROJECT_SOURCE_DIR}/web/dist/app.js\")
    message(FATAL_ERROR \"web/dist/app.js is missing: run `npm run build:web` first\")
  endif()")
install(TARGETS tavrin_core RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# What the console serves: the pages, the style sheet and the built bundle;
# web/src is the bundle's source and stays out.
install(FILES ${PROJECT_SOURCE_DIR}/web/index.html ${PROJECT_SOURCE_DIR}/web/style.css DESTINATION ${TAVRIN_WEB_DIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/web/pages ${PROJECT_SOURCE_DIR}/web/dist DESTINATION ${TAVRIN_WEB_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/docs/operations.md DESTINATION ${TAVRIN_DOC_DIR})
# The unit names the installed paths, so it is written at install time,
# for the prefix the install (or cpack) uses.
install(CODE "
  set(TAVRIN_UNIT_TEMPLATE \"${PROJECT_SOURCE_DIR}/packaging/${TAVRIN_PACKAGE_NAME}.service.in\")
  set(TAVRIN_UNIT_OUTPUT \"${PROJECT_BINARY_DIR}/packaging/${TAVRIN_PACKAGE_NAME}.service\")
  set(TAVRIN_UNIT_DIR \"${TAVRIN_UNIT_DIR}\")
  set(NAME ${TAVRIN_PACKAGE_NAME})
  set(BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  set(WEBDIR \"\${CMAKE_INSTALL_PREFIX}/${TAVRIN_WEB_DIR}\")
  set(DOCDIR \"\${CMAKE_INSTALL_PREFIX}/${TAVRIN_DOC_DIR}\")
  set(RESERVED ${reserved})
  set(CEILING ${ceiling})
  set(NOFILE ${open_files})")
install(SCRIPT ${PROJECT_SOURCE_DIR}/cmake/TavrinInstallUnit.cmake)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${TAVRIN_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "tavrin_core developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "peer-to-peer node with an encrypted vault and a web console")
set(CPACK_PACKAGE_DESCRIPTION "It joins a libp2p network on the local network, seals what it sends
with ChaCha20-Poly1305 under a key derived with Argon2id, and serves its
user a web console over HTTPS on port 3000. The systemd unit
tavrin-core.service runs it without root, with its vault in
/var/lib/tavrin-core.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/postinst ${PROJECT_SOURCE_DIR}/packaging/prerm ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_BINARY_DIR})
include(CPack)
