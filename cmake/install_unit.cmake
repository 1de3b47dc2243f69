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
message(STATUS "Installing: ${kord_unit_file}")
file(WRITE "${kord_unit_file}" "${kord_unit}")
file(CHMOD "${kord_unit_file}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# The logrotate file beside it, for the same directory.
set(kord_logrotate_file "$ENV{DESTDIR}${kord_prefix}/vexaKORD.logrotate")
file(READ "${CMAKE_CURRENT_LIST_DIR}/vexaKORD.logrotate.in" kord_logrotate)
string(CONFIGURE "${kord_logrotate}" kord_logrotate @ONLY)
message(STATUS "Installing: ${kord_logrotate_file}")
file(WRITE "${kord_logrotate_file}" "${kord_logrotate}")
file(CHMOD "${kord_logrotate_file}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
