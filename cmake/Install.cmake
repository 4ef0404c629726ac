# Installing the freedesktop way (programs, private libraries, .desktop file, hicolor icons,
# AppStream metainfo, man pages) and the Debian package made with CPack (`make deb`).
#
# The two libraries stay shared and private: tw_base must be one copy for the program and the
# imaging library (one message sink, one allocator), and the imaging library's decoder helper
# links them too. They go to <libdir>/trennwerk, where nothing else looks for them, and the
# programs find them through a RUNPATH relative to their own place, so a DESTDIR or PREFIX install
# works where it lands and no ldconfig is needed.
include(GNUInstallDirs)

set(TRENNWERK_APP_ID "de.morvane.trennwerk")
set(TRENNWERK_PRIVATE_LIBDIR "${CMAKE_INSTALL_LIBDIR}/trennwerk")
file(RELATIVE_PATH _tw_bin_to_lib "/${CMAKE_INSTALL_BINDIR}" "/${TRENNWERK_PRIVATE_LIBDIR}")

set(TRENNWERK_PROGRAMS trennwerk)
if(TARGET trennwerk-script)
  list(APPEND TRENNWERK_PROGRAMS trennwerk-script)
endif()
set_target_properties(${TRENNWERK_PROGRAMS} PROPERTIES INSTALL_RPATH "$ORIGIN/${_tw_bin_to_lib}")
set_target_properties(tw_base pixmora3 PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS ${TRENNWERK_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS tw_base pixmora3 LIBRARY DESTINATION ${TRENNWERK_PRIVATE_LIBDIR}
  NAMELINK_SKIP)

# Helper programs of the libraries (the imaging library's decoder helper): every further
# executable built from src/ lives beside the libraries, not on the user's PATH.
function(_tw_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _tw_collect_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()
_tw_collect_targets(${CMAKE_SOURCE_DIR}/src _tw_src_targets)
foreach(_t IN LISTS _tw_src_targets)
  get_target_property(_type ${_t} TYPE)
  if(_type STREQUAL "EXECUTABLE" AND NOT _t IN_LIST TRENNWERK_PROGRAMS)
    set_target_properties(${_t} PROPERTIES INSTALL_RPATH "$ORIGIN")
    install(TARGETS ${_t} RUNTIME DESTINATION ${TRENNWERK_PRIVATE_LIBDIR})
  endif()
endforeach()

# MIME types of the formats the open dialog offers; HEIC/AVIF only where the reader is built.
set(TRENNWERK_MIME_TYPES "image/jpeg;image/png;image/bmp;image/gif;image/tiff;image/webp;")
if(HEIF_FOUND)
  string(APPEND TRENNWERK_MIME_TYPES "image/heif;image/heic;image/avif;")
endif()
set(TRENNWERK_METAINFO_MIME "")
foreach(_mime IN LISTS TRENNWERK_MIME_TYPES)
  if(_mime)
    string(APPEND TRENNWERK_METAINFO_MIME "    <mediatype>${_mime}</mediatype>\n")
  endif()
endforeach()
set(TRENNWERK_DESKTOP_FILE "${CMAKE_BINARY_DIR}/data/${TRENNWERK_APP_ID}.desktop")
configure_file(${CMAKE_SOURCE_DIR}/data/trennwerk.desktop.in ${TRENNWERK_DESKTOP_FILE} @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/data/trennwerk.metainfo.xml.in
  ${CMAKE_BINARY_DIR}/data/${TRENNWERK_APP_ID}.metainfo.xml @ONLY)

install(FILES ${TRENNWERK_DESKTOP_FILE} DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_BINARY_DIR}/data/${TRENNWERK_APP_ID}.metainfo.xml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${CMAKE_SOURCE_DIR}/data/icons/trennwerk.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
foreach(_size 16 22 24 32 48 64 128 256)
  install(FILES ${CMAKE_SOURCE_DIR}/data/icons/trennwerk-${_size}.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${_size}x${_size}/apps
    RENAME trennwerk.png)
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/data/man/trennwerk.1 ${CMAKE_SOURCE_DIR}/data/man/trennwerk-script.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# Debian package. Dependencies come from the shared libraries the binaries link
# (dpkg-shlibdeps); what is loaded at run time and not linked is named here:
# the German texts of Qt's dialogs (the platform plugins come with libqt6gui6).
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "trennwerk")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "Morvane <trennwerk@morvane.de>")
set(CPACK_PACKAGE_VENDOR "Morvane")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Teile aus Rasterbildern freistellen")
set(CPACK_PACKAGE_DESCRIPTION
    "Trennwerk schneidet Teile aus Rasterbildern aus: Schnittpfad, Linie und Freihand,\n\
Rechteck- und Ellipsenauswahl oder Transparenzpinsel. Das Ergebnis wird als PNG mit\n\
Transparenz gespeichert. Die Benutzeroberfläche ist deutsch.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_SECTION "graphics")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The private libraries are inside the package; dpkg-shlibdeps must find them there.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
  "${CMAKE_BINARY_DIR}/src")
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-translations-l10n")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "desktop-file-utils, hicolor-icon-theme")
set(CPACK_STRIP_FILES ON)
include(CPack)
