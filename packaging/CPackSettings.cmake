# Three Debian packages from one "cpack -G DEB" in the build tree, one per
# install component: nobrelsync (client), nobrelsync-cli (cli) and
# nobrel-server (server). Binaries are stripped, their debug symbols go to
# -dbgsym packages (a RelWithDebInfo build); Depends comes from dpkg-shlibdeps.
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "nobrelsync")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "NobrelSync developers <nobrelsync@nobrelsync.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Two-way sync of a folder with your own Nobrel home server")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL client cli server)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Splits the debug symbols off (objcopy) and strips the binaries; CPACK_STRIP_FILES
# would strip them before that, leaving no symbols to split.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME "nobrelsync")
set(CPACK_COMPONENT_CLIENT_DESCRIPTION
"two-way sync of a folder with a Nobrel home server (tray)
NobrelSync keeps one local folder in two-way sync with the sync application
of your own home server, over HTTP or HTTPS. This package holds the tray
program with its launcher and icons; it can start at login.")
# Opening the sync folder and web pages goes through xdg-open.
set(CPACK_DEBIAN_CLIENT_PACKAGE_RECOMMENDS "xdg-utils")
set(CPACK_DEBIAN_CLIENT_PACKAGE_SUGGESTS "nobrel-server")

set(CPACK_DEBIAN_CLI_PACKAGE_NAME "nobrelsync-cli")
set(CPACK_COMPONENT_CLI_DESCRIPTION
"two-way sync of a folder with a Nobrel home server (command line)
NobrelSync keeps one local folder in two-way sync with the sync application
of your own home server, over HTTP or HTTPS. This package holds
nobrelsync-cli, the same client without a GUI, and a systemd user unit that
runs it: systemctl --user enable --now nobrelsync-cli")
set(CPACK_DEBIAN_CLI_PACKAGE_SUGGESTS "nobrel-server")

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME "nobrel-server")
set(CPACK_COMPONENT_SERVER_DESCRIPTION
"home server of NobrelSync clients
nobrel-server keeps the synced folders of its accounts and speaks the sync
protocol of NobrelSync clients over HTTP or HTTPS. It runs as the system
service nobrel-server, as its own user, with its data in
/var/lib/nobrel-server.")
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    "${CMAKE_CURRENT_LIST_DIR}/server/conffiles;${CMAKE_CURRENT_LIST_DIR}/server/postinst;${CMAKE_CURRENT_LIST_DIR}/server/prerm;${CMAKE_CURRENT_LIST_DIR}/server/postrm")

include(CPack)
