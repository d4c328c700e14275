# Install layout beside the daemon's own rule (cmd/tarnwell): the companion check, the man
# page, the systemd unit and the documentation. `cmake --install BUILD --prefix P` (or
# `make install PREFIX=P`) lays them out under P; DESTDIR stages them elsewhere.
install(TARGETS tarnwell-check RUNTIME DESTINATION bin)
install(FILES ${PROJECT_SOURCE_DIR}/docs/tarnwell.8 DESTINATION share/man/man8)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/config.example.yaml ${PROJECT_SOURCE_DIR}/README.md
        DESTINATION share/doc/tarnwell)

# The unit names the binary by its absolute path, so its ExecStart= is rewritten for the
# prefix chosen at install time (not at configure time: `cmake --install --prefix` may differ).
# DESTDIR is left out of the path on purpose: it only stages the files.
set(TARNWELL_UNIT_SOURCE ${PROJECT_SOURCE_DIR}/deploy/tarnwell.service)
set(TARNWELL_UNIT_STAGED ${PROJECT_BINARY_DIR}/install/tarnwell.service)
install(CODE "
  get_filename_component(prefix \"\${CMAKE_INSTALL_PREFIX}\" ABSOLUTE)
  file(READ \"${TARNWELL_UNIT_SOURCE}\" unit)
  string(REPLACE \"ExecStart=/usr/local/bin/tarnwell \"
         \"ExecStart=\${prefix}/bin/tarnwell \" unit \"\${unit}\")
  file(WRITE \"${TARNWELL_UNIT_STAGED}\" \"\${unit}\")
")
install(FILES ${TARNWELL_UNIT_STAGED} DESTINATION lib/systemd/system)
