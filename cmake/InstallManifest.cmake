# The uninstaller and the record it works from. As its very last step cmake --install writes
# uninstall.py into <prefix>/share/lumivane, with what it may remove fixed in it (the prefix and
# the files this install put outside the prefix), and beside it install_manifest.txt: the prefix,
# every file this install wrote, and the folders it created (those that did not exist when it
# began, found from a look at the prefix, four levels deep, taken at its first step).
#
# Include this file before the first install rule; call lumivane_install_manifest() after the
# last one.
include(GNUInstallDirs)

set(LUMIVANE_BUILD_DATADIR ${CMAKE_BINARY_DIR}/share/lumivane)
configure_file(${CMAKE_SOURCE_DIR}/resources/uninstall.py ${LUMIVANE_BUILD_DATADIR}/uninstall.py
  COPYONLY)

# Paths are kept as the installed system sees them, without DESTDIR.
install(CODE [[
  set(_lumivane_root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  string(LENGTH "$ENV{DESTDIR}" _lumivane_destdir_length)
  file(GLOB _lumivane_existing LIST_DIRECTORIES true
    "${_lumivane_root}/*" "${_lumivane_root}/*/*" "${_lumivane_root}/*/*/*"
    "${_lumivane_root}/*/*/*/*")
  set(LUMIVANE_FOLDERS_BEFORE_INSTALL "${CMAKE_INSTALL_PREFIX}")
  foreach(_entry IN LISTS _lumivane_existing)
    if(IS_DIRECTORY "${_entry}")
      string(SUBSTRING "${_entry}" ${_lumivane_destdir_length} -1 _entry)
      list(APPEND LUMIVANE_FOLDERS_BEFORE_INSTALL "${_entry}")
    endif()
  endforeach()
]])

function(lumivane_install_manifest)
  install(CODE "set(_lumivane_datadir \"${CMAKE_INSTALL_DATADIR}/lumivane\")")
  install(CODE "set(_lumivane_script_source \"${CMAKE_SOURCE_DIR}/resources/uninstall.py\")")
  install(CODE "set(_lumivane_staging \"${CMAKE_CURRENT_BINARY_DIR}/installed-uninstaller\")")
  install(CODE [[
    set(_lumivane_destdir "$ENV{DESTDIR}")
    string(LENGTH "${_lumivane_destdir}" _lumivane_destdir_length)
    set(_lumivane_prefix "${CMAKE_INSTALL_PREFIX}")
    if(IS_ABSOLUTE "${_lumivane_datadir}")
      set(_lumivane_data "${_lumivane_datadir}")
    else()
      set(_lumivane_data "${_lumivane_prefix}/${_lumivane_datadir}")
    endif()
    set(_lumivane_manifest "${_lumivane_data}/install_manifest.txt")
    set(_lumivane_script "${_lumivane_data}/uninstall.py")

    # What this install wrote (CPack's staging lists some of it without DESTDIR already).
    set(_lumivane_files "${_lumivane_script}" "${_lumivane_manifest}")
    foreach(_file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
      if(_lumivane_destdir_length GREATER 0)
        string(FIND "${_file}" "${_lumivane_destdir}/" _at)
        if(_at EQUAL 0)
          string(SUBSTRING "${_file}" ${_lumivane_destdir_length} -1 _file)
        endif()
      endif()
      list(APPEND _lumivane_files "${_file}")
    endforeach()
    list(REMOVE_DUPLICATES _lumivane_files)

    # Folders four levels below the prefix or less are known from the first look; a deeper one
    # was created when its ancestor four levels down was.
    set(_lumivane_created "")
    set(_lumivane_outside "")
    foreach(_file IN LISTS _lumivane_files)
      string(FIND "${_file}" "${_lumivane_prefix}/" _at)
      if(NOT _at EQUAL 0)
        string(APPEND _lumivane_outside "${_file}\n")
      endif()
      get_filename_component(_folder "${_file}" DIRECTORY)
      set(_chain "")
      string(FIND "${_folder}" "${_lumivane_prefix}/" _at)
      while(_at EQUAL 0)
        list(PREPEND _chain "${_folder}")
        get_filename_component(_folder "${_folder}" DIRECTORY)
        string(FIND "${_folder}" "${_lumivane_prefix}/" _at)
      endwhile()
      set(_depth 0)
      set(_ancestor_created FALSE)
      foreach(_folder IN LISTS _chain)
        math(EXPR _depth "${_depth} + 1")
        if(_depth LESS_EQUAL 4)
          list(FIND LUMIVANE_FOLDERS_BEFORE_INSTALL "${_folder}" _found)
          if(_found EQUAL -1)
            set(_ancestor_created TRUE)
          else()
            set(_ancestor_created FALSE)
          endif()
        endif()
        if(_ancestor_created)
          list(APPEND _lumivane_created "${_folder}")
        endif()
      endforeach()
    endforeach()
    list(REMOVE_DUPLICATES _lumivane_created)

    # The uninstaller, told where it was installed, the prefix and the files outside the prefix
    # (as Python string literals).
    function(_lumivane_python_string variable value)
      string(REPLACE "\\" "\\\\" value "${value}")
      string(REPLACE "\"" "\\\"" value "${value}")
      string(REPLACE "\n" "\\n" value "${value}")
      set(${variable} "${value}" PARENT_SCOPE)
    endfunction()
    _lumivane_python_string(LUMIVANE_UNINSTALL_SCRIPT "${_lumivane_script}")
    _lumivane_python_string(LUMIVANE_INSTALL_PREFIX "${_lumivane_prefix}")
    _lumivane_python_string(LUMIVANE_FILES_OUTSIDE_PREFIX "${_lumivane_outside}")
    configure_file("${_lumivane_script_source}" "${_lumivane_staging}/uninstall.py" @ONLY)
    # file(INSTALL) adds DESTDIR itself.
    file(INSTALL "${_lumivane_staging}/uninstall.py" DESTINATION "${_lumivane_data}"
      FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                       WORLD_READ WORLD_EXECUTE)

    set(_text "# Lumivane install manifest, written by cmake --install and read by uninstall.py\n")
    string(APPEND _text "prefix\t${_lumivane_prefix}\n")
    foreach(_file IN LISTS _lumivane_files)
      string(APPEND _text "file\t${_file}\n")
    endforeach()
    foreach(_folder IN LISTS _lumivane_created)
      string(APPEND _text "dir\t${_folder}\n")
    endforeach()
    message(STATUS "Installing: ${_lumivane_destdir}${_lumivane_manifest}")
    file(WRITE "${_lumivane_destdir}${_lumivane_manifest}" "${_text}")
  ]])
endfunction()
