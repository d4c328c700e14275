# Install layout beside the daemon's own rule (cmd/tarnwell): the companion check, the man
# pages, the systemd unit and the documentation. `cmake --install BUILD --prefix P` (or
# `make install PREFIX=P`) lays them out under P; DESTDIR stages them elsewhere.
install(TARGETS tarnwell-check tarnwell-probe RUNTIME DESTINATION ${TARNWELL_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/docs/tarnwell.8 ${PROJECT_SOURCE_DIR}/docs/tarnwell-check.8
              ${PROJECT_SOURCE_DIR}/docs/tarnwell-probe.8
        DESTINATION share/man/man8)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/config.example.yaml ${PROJECT_SOURCE_DIR}/deploy/config.yaml
              ${PROJECT_SOURCE_DIR}/README.md
        DESTINATION share/doc/tarnwell)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/prometheus/tarnwell-alerts.yml
              ${PROJECT_SOURCE_DIR}/deploy/prometheus/tarnwell-alerts.test.yml
              ${PROJECT_SOURCE_DIR}/deploy/prometheus/blackbox.yml
        DESTINATION share/doc/tarnwell/prometheus)
# The tmux unit runs Debian's /usr/bin/tmux whatever the prefix: installed as it is.
install(FILES ${PROJECT_SOURCE_DIR}/deploy/tarnwell-probe.timer
              ${PROJECT_SOURCE_DIR}/deploy/tarnwell-tmux.service
        DESTINATION ${TARNWELL_INSTALL_UNITDIR})

# The units name their binaries by absolute path, so each ExecStart= is rewritten for the
# prefix chosen at install time (`cmake --install --prefix` may differ from the configured
# one). DESTDIR only stages the files and stays out of the path. The unit is written straight
# to its destination, so an install run as root leaves nothing of root's in the build folder
# beyond CMake's own manifest.
install(CODE "
  get_filename_component(prefix \"\${CMAKE_INSTALL_PREFIX}\" ABSOLUTE)
  set(units \"${TARNWELL_INSTALL_UNITDIR}\")
  if(NOT IS_ABSOLUTE \"\${units}\")
    set(units \"\${prefix}/\${units}\")
  endif()
  foreach(name tarnwell tarnwell-probe)
    set(dest \"\$ENV{DESTDIR}\${units}/\${name}.service\")
    message(STATUS \"Installing: \${dest}\")
    file(READ \"${PROJECT_SOURCE_DIR}/deploy/\${name}.service\" unit)
    string(FIND \"\${unit}\" \"ExecStart=/usr/local/bin/\${name} \" at)
    if(at EQUAL -1)
      message(FATAL_ERROR \"deploy/\${name}.service: no ExecStart=/usr/local/bin/\${name} to point at the prefix\")
    endif()
    string(REPLACE \"ExecStart=/usr/local/bin/\${name} \"
           \"ExecStart=\${prefix}/${TARNWELL_INSTALL_BINDIR}/\${name} \" unit \"\${unit}\")
    file(WRITE \"\${dest}\" \"\${unit}\")
    file(CHMOD \"\${dest}\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${dest}\")
  endforeach()
")
