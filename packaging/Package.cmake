# The Debian package: install layout (icons, desktop entry, documents) and CPack's DEB settings.
# The program's own install rule lives with its target in src/.
include(GNUInstallDirs)

set(QP_PACKAGE_NAME quorvel-print)
set(QP_PACKAGE_VERSION 0.1.7)
set(QP_PACKAGE_CONTACT "Orvanta <support@quorvel.com>")
set(QP_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)

# Directories the package creates must not inherit the umask of whoever builds it.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# Desktop icons, rasterised from the one SVG source at build time.
set(QP_ICON_SVG ${QP_PACKAGING_DIR}/icon.svg)
set(QP_ICON_SIZES 16 24 32 48 64 128 256 512)
find_program(QP_RSVG_CONVERT rsvg-convert REQUIRED)
set(icon_files)
foreach(size IN LISTS QP_ICON_SIZES)
  set(png ${CMAKE_BINARY_DIR}/packaging/icons/${size}/${QP_PACKAGE_NAME}.png)
  add_custom_command(
    OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging/icons/${size}
    COMMAND ${QP_RSVG_CONVERT} --width=${size} --height=${size} --keep-aspect-ratio --format=png
            --output=${png} ${QP_ICON_SVG}
    DEPENDS ${QP_ICON_SVG}
    COMMENT "Drawing the desktop icon at ${size} px"
    VERBATIM)
  list(APPEND icon_files ${png})
  install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
add_custom_target(qp_desktop_icons ALL DEPENDS ${icon_files})
install(FILES ${QP_ICON_SVG} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME ${QP_PACKAGE_NAME}.svg)

install(FILES ${QP_PACKAGING_DIR}/quorvel-print.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

# Debian's documents: the copyright file as it stands, the changelog compressed without a time stamp.
set(QP_CHANGELOG_GZ ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(
  OUTPUT ${QP_CHANGELOG_GZ}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
  COMMAND sh -c "gzip -9nc \"$1\" > \"$2\"" sh ${QP_PACKAGING_DIR}/changelog ${QP_CHANGELOG_GZ}
  DEPENDS ${QP_PACKAGING_DIR}/changelog
  VERBATIM)
add_custom_target(qp_package_docs ALL DEPENDS ${QP_CHANGELOG_GZ})
install(FILES ${QP_PACKAGING_DIR}/copyright ${QP_CHANGELOG_GZ}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${QP_PACKAGE_NAME})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${QP_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${QP_PACKAGE_VERSION})
set(CPACK_PACKAGE_VENDOR Orvanta)
set(CPACK_PACKAGE_CONTACT ${QP_PACKAGE_CONTACT})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_NAME ${QP_PACKAGE_NAME})
set(CPACK_DEBIAN_PACKAGE_VERSION ${QP_PACKAGE_VERSION})
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_FILE_NAME ${QP_PACKAGE_NAME}_${QP_PACKAGE_VERSION}_amd64.deb)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${QP_PACKAGE_CONTACT})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Programs the program runs, which dpkg-shlibdeps cannot see: CUPS's client tools list printers and forward
# jobs; the virtual queue needs the scheduler, pkexec to set it up and python3 for its pre-filter.
set(CPACK_DEBIAN_PACKAGE_DEPENDS cups-client)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "cups, pkexec, python3")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Quorvel print-stream barcode capture companion
Quorvel Print sits between label software and the label printer. Each print
job it receives is passed on to the printer unchanged, and the barcodes in the
job's ZPL are queued as scan events for upload to the Quorvel cloud service.")
include(CPack)
