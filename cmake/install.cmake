# `cmake --install BUILD --prefix DIR` lays out an installation directory:
#   DIR/vexaKORD.config vexaRIDA.config keyschedule.config (0600)
#   DIR/starter halter kord_setup warden_setup
#   DIR/BIN/<servers, counter, storage preparation programs, client, local node, check, audit
#   reader> and
#   BIN/version
#   DIR/vexaKORD.service, the server's systemd unit, naming DIR, and beside it
#   DIR/vexaKORD.logrotate for its audit trail and output
set(KORD_BIN_PROGRAMS vexaKORD vexaRIDA idcounter setup_uid32base setup_pesel setup_list
    setup_start_code kord_client talo_node kord_check kord_audit)
set(KORD_TOP_PROGRAMS starter halter kord_setup warden_setup)

foreach(p ${KORD_BIN_PROGRAMS})
  if(TARGET ${p})
    install(TARGETS ${p} RUNTIME DESTINATION BIN)
  endif()
endforeach()
foreach(p ${KORD_TOP_PROGRAMS})
  if(TARGET ${p})
    install(TARGETS ${p} RUNTIME DESTINATION .)
  endif()
endforeach()

file(WRITE ${CMAKE_BINARY_DIR}/version "${PROJECT_VERSION}\n${KORD_SYSTEM_NAME}\n")
install(FILES ${CMAKE_BINARY_DIR}/version DESTINATION BIN)
# Configuration files are the operator's once installed: a later install leaves them as they are
# (a replaced key schedule would cut the server off from its local nodes). The key schedule is a
# secret shared with the local nodes only, hence 0600.
foreach(cfg vexaKORD.config:644 vexaRIDA.config:644 keyschedule.config:600)
  string(REPLACE ":" ";" parts ${cfg})
  list(GET parts 0 name)
  list(GET parts 1 mode)
  if(mode STREQUAL "600")
    set(perms OWNER_READ OWNER_WRITE)
  else()
    set(perms OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
  install(CODE "
    if(EXISTS \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${name}\")
      message(STATUS \"Kept: \${CMAKE_INSTALL_PREFIX}/${name}\")
    else()
      file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}\" TYPE FILE
           PERMISSIONS ${perms} FILES \"${CMAKE_SOURCE_DIR}/config/${name}\")
    endif()")
endforeach()

# The server's unit names the installation directory, which is known only when the install runs.
install(SCRIPT ${CMAKE_SOURCE_DIR}/cmake/install_unit.cmake)
