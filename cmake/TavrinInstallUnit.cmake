# Install step (see TavrinPackage.cmake): writes the systemd unit for the
# prefix this install uses and installs it beside systemd's own units.
configure_file(${TAVRIN_UNIT_TEMPLATE} ${TAVRIN_UNIT_OUTPUT} @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${TAVRIN_UNIT_DIR}" TYPE FILE FILES ${TAVRIN_UNIT_OUTPUT})
