# Run by CPack between staging and packing: a package is removed by the package manager, so it
# carries no install manifest for uninstall.py.
file(GLOB_RECURSE manifests "${CPACK_TEMPORARY_DIRECTORY}/install_manifest.txt")
list(FILTER manifests INCLUDE REGEX "/share/lumivane/install_manifest.txt$")
message(STATUS "Leaving out of the package: ${manifests}")
if(manifests)
  file(REMOVE ${manifests})
endif()
