# Run by `cmake --install` (after gateway/CMakeLists.txt has set the
# TUM_GATEWAY_* variables): writes the systemd unit template and the site's
# service with the absolute paths of the program and of the config folder
# under this install's prefix, and installs them and the example configs. The config
# folder follows GNUInstallDirs: /etc for the prefixes / and /usr,
# /etc/opt/... for a prefix under /opt, <prefix>/etc otherwise.

function(tum_under_prefix path out)
  if(IS_ABSOLUTE "${path}")
    set(${out} "${path}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${path}" PARENT_SCOPE)
  endif()
endfunction()

tum_under_prefix("${TUM_GATEWAY_BINDIR}" CMAKE_INSTALL_FULL_BINDIR)
tum_under_prefix("${TUM_GATEWAY_UNIT_DIR}" unitDir)
if(IS_ABSOLUTE "${TUM_GATEWAY_SYSCONFDIR}")
  set(sysconfDir "${TUM_GATEWAY_SYSCONFDIR}")
elseif(CMAKE_INSTALL_PREFIX MATCHES "^/(usr/?)?$" AND TUM_GATEWAY_SYSCONFDIR STREQUAL "etc")
  set(sysconfDir "/etc")
elseif(CMAKE_INSTALL_PREFIX MATCHES "^/opt/" AND TUM_GATEWAY_SYSCONFDIR STREQUAL "etc")
  set(sysconfDir "/etc${CMAKE_INSTALL_PREFIX}")
else()
  set(sysconfDir "${CMAKE_INSTALL_PREFIX}/${TUM_GATEWAY_SYSCONFDIR}")
endif()
set(TUM_GATEWAY_CONFIG_DIR "${sysconfDir}/tavrel-unit-gateway")

# The template of one gateway per unit, and the service of one gateway for
# the whole site.
foreach(service tavrel-unit-gateway@.service tavrel-unit-gateway.service)
  configure_file("${TUM_GATEWAY_SOURCE_DIR}/${service}.in"
    "${TUM_GATEWAY_BINARY_DIR}/install/${service}" @ONLY)
  file(INSTALL DESTINATION "${unitDir}" TYPE FILE
    FILES "${TUM_GATEWAY_BINARY_DIR}/install/${service}")
endforeach()
# The examples name the config folder of this install.
foreach(example unit.conf.example site.conf.example)
  configure_file("${TUM_GATEWAY_SOURCE_DIR}/${example}"
    "${TUM_GATEWAY_BINARY_DIR}/install/${example}" @ONLY)
  file(INSTALL DESTINATION "${TUM_GATEWAY_CONFIG_DIR}" TYPE FILE
    FILES "${TUM_GATEWAY_BINARY_DIR}/install/${example}")
endforeach()

# The template is a system service (a user of its own, the group dialout,
# the home folders out of its sight): the system manager reads it only from
# its own folders. Installed elsewhere (a prefix such as ~/.local) it is
# said where it went and where it must go.
set(systemFolders /etc/systemd/system /lib/systemd/system /usr/lib/systemd/system
  /usr/local/lib/systemd/system)
# (list(FIND): an install script runs without the project's policies.)
list(FIND systemFolders "${unitDir}" systemFolder)
if(systemFolder EQUAL -1)
  message(WARNING "The systemd units went to ${unitDir}, where systemd does not "
    "look for services. It is a system service: install with a system prefix (/usr/local, "
    "/usr), or copy it to /etc/systemd/system/ with the program and config folder under a "
    "prefix outside /home (the service cannot see /home).")
endif()
