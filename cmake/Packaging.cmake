# Installation and the Debian package.
#
#   cmake --install build                  # installs into /opt/qor and the system's unit folders
#   scripts/package                        # build/packages/qorsite_<version>_<arch>.deb
#
# The programs live in one folder (they read qorcore.ini and the project file beside themselves);
# the package's configuration step creates the service account qor and the folders the programs
# write (see packaging/debian/postinst).

# The package version is the data engine's own version.
file(STRINGS "${PROJECT_SOURCE_DIR}/dataengine/core/version.h" _qor_version_line REGEX "kCoreVersion\\[\\] = L\"")
string(REGEX REPLACE ".*L\"([0-9.]+)\".*" "\\1" QOR_PACKAGE_VERSION "${_qor_version_line}")
if(NOT QOR_PACKAGE_VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$")
  message(FATAL_ERROR "cannot read the version from dataengine/core/version.h")
endif()

set(QOR_INSTALL_DIR "/opt/qor" CACHE PATH "installation folder of the programs")
set(QOR_UNIT_DIR "/lib/systemd/system" CACHE PATH "folder of the systemd units")

install(TARGETS qorcore qorlogic qorLogicParser qorS7Test RedisServiceSetup qorSiemenseTCPCore
        RUNTIME DESTINATION "${QOR_INSTALL_DIR}")
# The folder of the S7 edition's numbered copies (their links are made by the unit at start).
install(DIRECTORY DESTINATION "${QOR_INSTALL_DIR}/s7")
install(FILES packaging/qorcore.ini.template DESTINATION "${QOR_INSTALL_DIR}/share")
install(FILES README.md DESTINATION "${QOR_INSTALL_DIR}")
# What a strategy author builds against, and the example strategy's sources.
install(FILES logicengine/plugin/logic_sdk.h DESTINATION "${QOR_INSTALL_DIR}/sdk")
install(DIRECTORY examples/strategy DESTINATION "${QOR_INSTALL_DIR}/sdk/examples")
install(FILES packaging/systemd/qorcore.service packaging/systemd/qorlogic.service
              "packaging/systemd/qorSiemenseTCPCore@.service"
        DESTINATION "${QOR_UNIT_DIR}")
install(FILES packaging/qor-tmpfiles.conf DESTINATION /usr/lib/tmpfiles.d RENAME qor.conf)
install(FILES packaging/qor-logrotate DESTINATION /etc/logrotate.d RENAME qor)

# The package takes the programs as built; building them is the build's job, not the packager's.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "qorsite")
set(CPACK_PACKAGE_VERSION "${QOR_PACKAGE_VERSION}")
set(CPACK_PACKAGE_CONTACT "qor site server maintainers <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "building-automation and energy-management site server")
set(CPACK_PACKAGE_DESCRIPTION "Reads field devices, keeps their current values in MySQL tables, publishes changes on RabbitMQ and Redis, and runs control strategies: qorcore, qorlogic, the S7 edition and their tools, with systemd units.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# The shared libraries the programs link, as dpkg-shlibdeps finds them; the architecture is the build machine's.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "mariadb-server, redis-server, rabbitmq-server, iputils-ping, logrotate")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${PROJECT_SOURCE_DIR}/packaging/debian/postinst;${PROJECT_SOURCE_DIR}/packaging/debian/prerm;${PROJECT_SOURCE_DIR}/packaging/debian/postrm;${PROJECT_BINARY_DIR}/packaging/conffiles")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
file(WRITE "${PROJECT_BINARY_DIR}/packaging/conffiles" "/etc/logrotate.d/qor\n")
set(CPACK_OUTPUT_FILE_PREFIX "${PROJECT_BINARY_DIR}/packages")
include(CPack)
