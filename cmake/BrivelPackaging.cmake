# The Debian package: the service, brivel-store-dev, brivel-invoke and
# brivel-run (whose install rules live beside them in tools/), their
# systemd units, a system user for the dev store, docs and examples.
#   cpack --config <build>/CPackConfig.cmake   (from a Release build)
# Its dependencies are computed from the binaries by dpkg-shlibdeps, so they
# name exactly the Debian runtime libraries the build linked.
include(GNUInstallDirs)

set(BRIVEL_DOC_DIR share/doc/brivel-lambda-server-new)

if(TARGET brivel_lambda_server_new)
  install(TARGETS brivel_lambda_server_new RUNTIME DESTINATION bin)
endif()

# The units in deploy/ are written for binaries installed by hand into
# /usr/local/bin; the package puts them into /usr/bin.
foreach(unit brivel-lambda-server-new.service brivel-store-dev.service)
  file(READ ${PROJECT_SOURCE_DIR}/deploy/${unit} unit_text)
  string(REPLACE "/usr/local/bin/" "/usr/bin/" unit_text "${unit_text}")
  file(WRITE ${PROJECT_BINARY_DIR}/packaging/${unit} "${unit_text}")
  install(FILES ${PROJECT_BINARY_DIR}/packaging/${unit} DESTINATION /lib/systemd/system)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/deploy/debian/default
        DESTINATION /etc/default RENAME brivel-lambda-server-new)

install(FILES README.md docs/authoring.md docs/lua-api.md docs/lua-api-wasmer.md docs/performance.md
        DESTINATION ${BRIVEL_DOC_DIR})
install(DIRECTORY examples/ DESTINATION ${BRIVEL_DOC_DIR}/examples FILES_MATCHING PATTERN "*.lua" PATTERN "*.cases.json")
install(FILES deploy/haproxy/haproxy.cfg DESTINATION ${BRIVEL_DOC_DIR}/deploy/haproxy)
install(DIRECTORY deploy/kubernetes/ DESTINATION ${BRIVEL_DOC_DIR}/deploy/kubernetes)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brivel-lambda-server-new)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "brivel maintainers <maintainers@brivel.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "gRPC service that runs stored Lua lambdas, with a dev store, a client and a local runner")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# adduser for the postinst; the rest comes from dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/deploy/debian/conffiles
    ${PROJECT_SOURCE_DIR}/deploy/debian/postinst
    ${PROJECT_SOURCE_DIR}/deploy/debian/prerm
    ${PROJECT_SOURCE_DIR}/deploy/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Only what the rules above install: test and benchmark targets have none.
include(CPack)
