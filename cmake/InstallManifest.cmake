# The uninstaller and the record it works from. cmake --install puts uninstall.py into
# <prefix>/share/lumivane and, as its very last step, writes beside it install_manifest.txt: the
# prefix, every file this install wrote, and the folders it created (those that did not exist
# when it began, found from a look at the prefix, four levels deep, taken at its first step).
#
# Include this file before the first install rule; call lumivane_install_manifest() after the
# last one.
include(GNUInstallDirs)

set(LUMIVANE_BUILD_DATADIR ${CMAKE_BINARY_DIR}/share/lumivane)
configure_file(${CMAKE_SOURCE_DIR}/resources/uninstall.py ${LUMIVANE_BUILD_DATADIR}/uninstall.py
  COPYONLY)

install(CODE [[
  set(_lumivane_root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  file(GLOB _lumivane_existing LIST_DIRECTORIES true
    "${_lumivane_root}/*" "${_lumivane_root}/*/*" "${_lumivane_root}/*/*/*"
    "${_lumivane_root}/*/*/*/*")
  set(LUMIVANE_FOLDERS_BEFORE_INSTALL "${_lumivane_root}")
  foreach(_entry IN LISTS _lumivane_existing)
    if(IS_DIRECTORY "${_entry}")
      list(APPEND LUMIVANE_FOLDERS_BEFORE_INSTALL "${_entry}")
    endif()
  endforeach()
]])

install(PROGRAMS ${CMAKE_SOURCE_DIR}/resources/uninstall.py
  DESTINATION ${CMAKE_INSTALL_DATADIR}/lumivane)

function(lumivane_install_manifest)
  install(CODE "set(_lumivane_datadir \"${CMAKE_INSTALL_DATADIR}/lumivane\")")
  install(CODE [[
    set(_lumivane_root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
    string(LENGTH "$ENV{DESTDIR}" _lumivane_destdir_length)
    if(IS_ABSOLUTE "${_lumivane_datadir}")
      set(_lumivane_manifest "$ENV{DESTDIR}${_lumivane_datadir}/install_manifest.txt")
    else()
      set(_lumivane_manifest "${_lumivane_root}/${_lumivane_datadir}/install_manifest.txt")
    endif()

    # Folders four levels below the prefix or less are known from the first look; a deeper one
    # was created when its ancestor four levels down was.
    set(_lumivane_created "")
    set(_lumivane_files "${_lumivane_manifest}" ${CMAKE_INSTALL_MANIFEST_FILES})
    list(REMOVE_DUPLICATES _lumivane_files)
    foreach(_file IN LISTS _lumivane_files)
      get_filename_component(_folder "${_file}" DIRECTORY)
      set(_chain "")
      string(FIND "${_folder}" "${_lumivane_root}/" _at)
      while(_at EQUAL 0)
        list(PREPEND _chain "${_folder}")
        get_filename_component(_folder "${_folder}" DIRECTORY)
        string(FIND "${_folder}" "${_lumivane_root}/" _at)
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

    set(_text "# Lumivane install manifest, written by cmake --install and read by uninstall.py\n")
    string(SUBSTRING "${_lumivane_root}" ${_lumivane_destdir_length} -1 _path)
    string(APPEND _text "prefix\t${_path}\n")
    foreach(_file IN LISTS _lumivane_files)
      string(SUBSTRING "${_file}" ${_lumivane_destdir_length} -1 _path)
      string(APPEND _text "file\t${_path}\n")
    endforeach()
    foreach(_folder IN LISTS _lumivane_created)
      string(SUBSTRING "${_folder}" ${_lumivane_destdir_length} -1 _path)
      string(APPEND _text "dir\t${_path}\n")
    endforeach()
    message(STATUS "Installing: ${_lumivane_manifest}")
    file(WRITE "${_lumivane_manifest}" "${_text}")
  ]])
endfunction()
