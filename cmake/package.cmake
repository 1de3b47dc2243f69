# The Debian package, made by `cpack -G DEB` (./dev.sh package) from the install rules above, in a
# build configured with -DKORD_DEB=ON -DCMAKE_INSTALL_PREFIX=/opt/vexa. Beside the installation
# directory it holds the server's unit where systemd looks for it and the audit log's logrotate
# file. The configuration files are conffiles: an upgrade keeps the operator's. The maintainer
# scripts prepare the storage only where there is none, start nothing, and leave DISK behind.
set(KORD_DEB_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(KORD_DEB_UNIT_DIR /lib/systemd/system)
set(KORD_DEB_LOGROTATE /etc/logrotate.d/vexakord)

install(CODE "set(KORD_UNIT_ALSO_IN \"${KORD_DEB_UNIT_DIR}\")")
# The installation's own logrotate file (the audit trail and vexaKORD.out, reopened on SIGHUP).
install(CODE "set(KORD_LOGROTATE_ALSO_AS \"${KORD_DEB_LOGROTATE}\")")

set(kord_control "")
foreach(script postinst prerm postrm)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/deb/${script}.in ${CMAKE_BINARY_DIR}/deb/${script}
                 @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                 GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  list(APPEND kord_control ${CMAKE_BINARY_DIR}/deb/${script})
endforeach()
file(WRITE ${CMAKE_BINARY_DIR}/deb/conffiles
     "${KORD_DEB_PREFIX}/vexaKORD.config\n${KORD_DEB_PREFIX}/vexaRIDA.config\n"
     "${KORD_DEB_PREFIX}/keyschedule.config\n${KORD_DEB_LOGROTATE}\n")
list(APPEND kord_control ${CMAKE_BINARY_DIR}/deb/conffiles)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vexa-registry)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "vexa registry team <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "registry of departments, users and their identifiers: vexaKORD, vexaRIDA and their tools")
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX "${KORD_DEB_PREFIX}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
# The libraries the programs are linked with, as the dynamic linker needs them (libc, libstdc++,
# OpenSSL 3's libssl3): dpkg-shlibdeps reads them from the programs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# halter runs sudo and pkill; logrotate reads the audit log's file.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "logrotate, sudo, procps")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${kord_control}")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
