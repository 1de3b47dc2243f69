# `cmake --install BUILD --prefix DIR` lays out an installation directory:
#   DIR/vexaKORD.config vexaRIDA.config keyschedule.config (0600)
#   DIR/starter halter kord_setup warden_setup
#   DIR/BIN/<servers, counter, storage preparation programs, client, local node> and BIN/version
set(KORD_BIN_PROGRAMS vexaKORD vexaRIDA idcounter setup_uid32base setup_pesel setup_list
    setup_start_code kord_client talo_node)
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
install(FILES config/vexaKORD.config config/vexaRIDA.config DESTINATION .)
# The key schedule is a secret shared with the local nodes only.
install(FILES config/keyschedule.config DESTINATION . PERMISSIONS OWNER_READ OWNER_WRITE)
