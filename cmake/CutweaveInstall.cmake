# Install rules (`cmake --install BUILD --prefix DIR`) and the Debian package (`cpack -G DEB`
# in the build folder).  The layout is the one of cmake/CutweaveInstallDirs.cmake; the program
# finds everything relative to its own folder, so any prefix works.
#
# A new deliverable joins by adding its target to one of these lists; targets that do not exist
# in this build are skipped.
set(CW_INSTALL_PROGRAMS cutweave)                       # bin/
set(CW_INSTALL_LIBRARIES cw_platform cw_res tonalax cwfx vcdforge vcdpress)  # lib/cutweave/
set(CW_INSTALL_TOOLS regsvr cutweave-worker)            # lib/cutweave/: the manual registration, the render worker
set(CW_INSTALL_BUNDLES cutweave editres)                # share/cutweave/NAME.rcc
if(CW_FUZZ OR CW_TSAN_ONLY OR NOT TARGET cutweave)
  return()
endif()

foreach(t ${CW_INSTALL_PROGRAMS})
  if(TARGET ${t})
    set_target_properties(${t} PROPERTIES INSTALL_RPATH "$ORIGIN/${CW_REL_LIBDIR}")
    install(TARGETS ${t} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
foreach(t ${CW_INSTALL_LIBRARIES} ${CW_INSTALL_TOOLS})
  if(TARGET ${t})
    set_target_properties(${t} PROPERTIES INSTALL_RPATH "$ORIGIN")
    install(TARGETS ${t} RUNTIME DESTINATION ${CW_INSTALL_PKGLIBDIR} LIBRARY DESTINATION ${CW_INSTALL_PKGLIBDIR})
  endif()
endforeach()
foreach(b ${CW_INSTALL_BUNDLES})
  if(TARGET ${b}_bundle)
    install(FILES ${CMAKE_BINARY_DIR}/bin/${b}.rcc DESTINATION ${CW_INSTALL_PKGDATADIR})
  endif()
endforeach()
install(DIRECTORY ${CMAKE_SOURCE_DIR}/app/help/ DESTINATION ${CW_INSTALL_PKGDATADIR}/help)

# Desktop integration: the menu entry with the file types it opens, the store's metadata, the
# icon (drawn as SVG; the PNG sizes are rendered from it at build time).
set(CW_APP_ID com.tavolex.Cutweave)
set(CW_PACKAGING ${CMAKE_SOURCE_DIR}/packaging)
install(FILES ${CW_PACKAGING}/${CW_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CW_PACKAGING}/${CW_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${CW_PACKAGING}/cutweave.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
  RENAME ${CW_APP_ID}.svg)
find_program(CW_RSVG_CONVERT rsvg-convert)
if(CW_RSVG_CONVERT)
  set(icons "")
  foreach(size 16 22 24 32 48 64 128 256)
    set(png ${CMAKE_BINARY_DIR}/icons/${size}x${size}/${CW_APP_ID}.png)
    add_custom_command(OUTPUT ${png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/icons/${size}x${size}
      COMMAND ${CW_RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${CW_PACKAGING}/cutweave.svg
      DEPENDS ${CW_PACKAGING}/cutweave.svg
      COMMENT "Icon ${size}x${size}")
    list(APPEND icons ${png})
    install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
  endforeach()
  add_custom_target(cutweave_icons ALL DEPENDS ${icons})
else()
  message(WARNING "rsvg-convert not found (package librsvg2-bin): only the scalable icon is installed")
endif()

# What a Debian package must carry besides: the copyright and the changelog (compressed), and
# the manual page.
set(CW_CHANGELOG ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${CW_CHANGELOG}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
  COMMAND gzip -9 -n -c ${CW_PACKAGING}/changelog > ${CW_CHANGELOG}
  DEPENDS ${CW_PACKAGING}/changelog
  COMMENT "Package changelog")
add_custom_target(cutweave_changelog ALL DEPENDS ${CW_CHANGELOG})
install(FILES ${CW_PACKAGING}/copyright ${CW_CHANGELOG} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/cutweave)
set(CW_MANPAGE ${CMAKE_BINARY_DIR}/packaging/cutweave.1.gz)
add_custom_command(OUTPUT ${CW_MANPAGE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
  COMMAND gzip -9 -n -c ${CW_PACKAGING}/cutweave.1 > ${CW_MANPAGE}
  DEPENDS ${CW_PACKAGING}/cutweave.1
  COMMENT "Manual page")
add_custom_target(cutweave_manpage ALL DEPENDS ${CW_MANPAGE})
install(FILES ${CW_MANPAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The Debian package: `cpack -G DEB` in a build folder (the Release one, see scripts/test.sh).
set(CPACK_PACKAGE_NAME cutweave)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Tavolex)
set(CPACK_PACKAGE_CONTACT "Cutweave developers <cutweave@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "cut video files into parts and join clips losslessly")
set(CPACK_PACKAGE_DESCRIPTION
  "Cutweave cuts video files into parts and joins clips into one file (MPEG-1/2
program streams including VideoCD, Super VideoCD and DVD layouts, AVI, DV-AVI,
WMV), copying the compressed data where it can and re-encoding only where it
must, in a skinned main window with a player and a timeline. It comes with its
own AC-3 decoder filter.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shared libraries it links (Qt, FFmpeg, zlib, the C++ runtime) are found by dpkg-shlibdeps;
# its own private libraries are in the build's bin/ folder.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/bin)
# The manual opens in the desktop's browser through xdg-open.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
include(CPack)
