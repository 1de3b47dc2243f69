# Run by `cmake --install`: writes DIR/vexaKORD.service from vexaKORD.service.in, and
# DIR/vexaKORD.logrotate from vexaKORD.logrotate.in, for the
# installation directory DIR. The directory is known only now (`--prefix` may choose another
# than the configured one), and the unit is replaced at every install like the programs.

get_filename_component(kord_prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
set(kord_unit_file "$ENV{DESTDIR}${kord_prefix}/vexaKORD.service")

# A quote, a backslash or a line break in the path cannot be written into the unit safely.
string(ASCII 34 kord_quote)
string(ASCII 92 kord_backslash)
string(ASCII 10 kord_line_feed)
foreach(c IN ITEMS "${kord_quote}" "${kord_backslash}" "${kord_line_feed}")
  string(FIND "${kord_prefix}" "${c}" kord_at)
  if(NOT kord_at EQUAL -1)
    message(WARNING "vexaKORD.service left out: the path of the installation directory holds "
                    "a quote, a backslash or a line break")
    return()
  endif()
endforeach()

# Unit files read "%" as the start of a specifier.
set(KORD_UNIT_PREFIX_TEXT "${kord_prefix}")
string(REPLACE "%" "%%" KORD_UNIT_PREFIX "${kord_prefix}")
# Home directories made inaccessible would hide an installation inside one; made read-only they
# still let the installation's own paths be written.
if(kord_prefix MATCHES "^/(home|root|run/user)(/|$)")
  set(KORD_UNIT_PROTECT_HOME read-only)
else()
  set(KORD_UNIT_PROTECT_HOME yes)
endif()

file(READ "${CMAKE_CURRENT_LIST_DIR}/vexaKORD.service.in" kord_unit)
string(CONFIGURE "${kord_unit}" kord_unit @ONLY)
# The package puts the same unit where systemd looks for it too (KORD_UNIT_ALSO_IN).
set(kord_unit_files "${kord_unit_file}")
if(KORD_UNIT_ALSO_IN)
  list(APPEND kord_unit_files "$ENV{DESTDIR}${KORD_UNIT_ALSO_IN}/vexaKORD.service")
endif()
foreach(file_name IN LISTS kord_unit_files)
  message(STATUS "Installing: ${file_name}")
  file(WRITE "${file_name}" "${kord_unit}")
  file(CHMOD "${file_name}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()

# The logrotate file beside it, for the same directory; the package puts the same file where
# logrotate reads it too (KORD_LOGROTATE_ALSO_AS).
set(kord_logrotate_files "$ENV{DESTDIR}${kord_prefix}/vexaKORD.logrotate")
if(KORD_LOGROTATE_ALSO_AS)
  list(APPEND kord_logrotate_files "$ENV{DESTDIR}${KORD_LOGROTATE_ALSO_AS}")
endif()
file(READ "${CMAKE_CURRENT_LIST_DIR}/vexaKORD.logrotate.in" kord_logrotate)
string(CONFIGURE "${kord_logrotate}" kord_logrotate @ONLY)
foreach(file_name IN LISTS kord_logrotate_files)
  message(STATUS "Installing: ${file_name}")
  file(WRITE "${file_name}" "${kord_logrotate}")
  file(CHMOD "${file_name}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()
