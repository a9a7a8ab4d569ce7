# Read by cpack before it packages. The program and its manual page name the
# data folder of the prefix this tree was configured for; a package that puts
# the files under another prefix would send the program looking in vain.
if(NOT CPACK_HALVO_CONFIGURED_PREFIX STREQUAL CPACK_PACKAGING_INSTALL_PREFIX)
  message(WARNING
    "This build tree was configured for ${CPACK_HALVO_CONFIGURED_PREFIX}, the package installs into "
    "${CPACK_PACKAGING_INSTALL_PREFIX}: the packaged program looks for its data in "
    "${CPACK_HALVO_CONFIGURED_DATA_DIR}. For a package to ship, configure with "
    "-DCMAKE_INSTALL_PREFIX=${CPACK_PACKAGING_INSTALL_PREFIX}.")
endif()
