# Run by `cmake --install`: writes the desktop and autostart entries with the full path of the
# installed program. Relative directories are taken under the prefix of this installation.

function(lumivane_install_entry template directory)
  if(NOT IS_ABSOLUTE "${directory}")
    set(directory "${CMAKE_INSTALL_PREFIX}/${directory}")
  endif()
  file(READ "${LUMIVANE_DESKTOP_SOURCE_DIR}/${template}" text)
  string(REPLACE "@LUMIVANE_EXECUTABLE@" "${executable}" text "${text}")
  set(staged "${LUMIVANE_DESKTOP_STAGING_DIR}/${template}")
  string(REGEX REPLACE "[.]in$" "" staged "${staged}")
  file(WRITE "${staged}" "${text}")
  # file(INSTALL) adds DESTDIR, reports the file and lists it in the install manifest.
  file(INSTALL "${staged}" DESTINATION "${directory}" RENAME org.lumivane.Lumivane.desktop)
  set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
endfunction()

if(IS_ABSOLUTE "${LUMIVANE_INSTALL_BINDIR}")
  set(executable "${LUMIVANE_INSTALL_BINDIR}/lumivane")
else()
  set(executable "${CMAKE_INSTALL_PREFIX}/${LUMIVANE_INSTALL_BINDIR}/lumivane")
endif()
# The Exec key: a path with characters beyond these is quoted, with the quoting's escapes (`"`, `$`,
# backquote, backslash) and then the string escape of each backslash; a percent sign is doubled.
if(NOT executable MATCHES "^[A-Za-z0-9/._+-]+$")
  string(REPLACE [[\]] [[\\\\]] executable "${executable}")
  string(REPLACE [["]] [[\\"]] executable "${executable}")
  string(REPLACE [[$]] [[\\$]] executable "${executable}")
  string(REPLACE [[`]] [[\\`]] executable "${executable}")
  string(REPLACE [[%]] [[%%]] executable "${executable}")
  set(executable "\"${executable}\"")
endif()

lumivane_install_entry(org.lumivane.Lumivane.desktop.in "${LUMIVANE_INSTALL_APPLICATIONS_DIR}")
lumivane_install_entry(org.lumivane.Lumivane-autostart.desktop.in "${LUMIVANE_INSTALL_AUTOSTART_DIR}")
