# Where `cmake --install` puts things (GNUInstallDirs), and the paths the program uses to find
# its private libraries and its data relative to its own folder, so that an installed tree can
# be moved or copied and still runs:
#   bin/cutweave                    the program
#   lib/cutweave/                   shared libraries, plug-ins (tonalax.so), regsvr
#   share/cutweave/                 resource bundles (*.rcc) and the manual (help/)
include(GNUInstallDirs)
set(CW_INSTALL_PKGLIBDIR ${CMAKE_INSTALL_LIBDIR}/cutweave)
set(CW_INSTALL_PKGDATADIR ${CMAKE_INSTALL_DATADIR}/cutweave)
file(RELATIVE_PATH CW_REL_LIBDIR /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${CW_INSTALL_PKGLIBDIR})
file(RELATIVE_PATH CW_REL_DATADIR /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${CW_INSTALL_PKGDATADIR})
