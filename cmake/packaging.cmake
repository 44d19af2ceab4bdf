# Installing and packaging: the tool, its man page, and the util library as a
# CMake package (quillmere::util) and a pkg-config module (quillmere-util);
# CPack makes a .deb on Linux, a .tar.gz on macOS and a .zip on Windows.

# On Debian and its derivatives the library goes into the multiarch folder
# (lib/x86_64-linux-gnu, ...), where cross builds find it too.
if(UNIX AND NOT APPLE AND CMAKE_LIBRARY_ARCHITECTURE
   AND NOT DEFINED CACHE{CMAKE_INSTALL_LIBDIR})
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE}
      CACHE PATH "Object code libraries (LIBDIR)")
endif()
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

if(WIN32)
  # One folder, quillmere-VERSION: both programs beside a text for Windows
  # users, the licence and the man pages.
  set(bin_dir quillmere-${PROJECT_VERSION})
  set(doc_dir quillmere-${PROJECT_VERSION})
else()
  set(bin_dir ${CMAKE_INSTALL_BINDIR})
  set(doc_dir ${CMAKE_INSTALL_DOCDIR})
endif()
set(cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/quillmere)
set(pkgconfig_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS quillmere quillmere-unpack quillmere-repack
        RUNTIME DESTINATION ${bin_dir}
        COMPONENT runtime)
if(WIN32)
  # README-windows.txt: the usage of each program and the PowerShell
  # recipes, taken from doc/batches.md as they stand there (configured again
  # when that page changes).
  set(recipes_page doc/batches.md)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${recipes_page})
  file(READ ${recipes_page} recipes)
  foreach(recipe powershell powershell7 powershell-unpack)
    string(REGEX MATCH "<!-- recipe: ${recipe} -->\n([^<]*)<!-- end recipe -->"
           found "${recipes}")
    if(NOT found)
      message(FATAL_ERROR "${recipes_page} has no recipe '${recipe}'")
    endif()
    string(REPLACE "-" "_" name "recipe_${recipe}")
    string(REGEX REPLACE "\n+$" "" ${name} "${CMAKE_MATCH_1}")
  endforeach()
  # (Configured first, then given CR LF line ends throughout: the lines of
  # the recipes, inserted as they are, are not the template's own lines,
  # which alone a configure_file's NEWLINE_STYLE reaches.)
  configure_file(doc/README-windows.txt.in
    ${CMAKE_CURRENT_BINARY_DIR}/README-windows.lf.txt @ONLY NEWLINE_STYLE UNIX)
  file(READ ${CMAKE_CURRENT_BINARY_DIR}/README-windows.lf.txt readme)
  file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/README-windows.txt
       CONTENT "${readme}" @ONLY NEWLINE_STYLE CRLF)
  # With README.md and the pages it links to, which README-windows.txt
  # points to: text that any editor shows.
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/README-windows.txt LICENSE
          README.md DESTINATION ${doc_dir} COMPONENT runtime)
  install(FILES doc/quillmere.1 doc/quillmere-unpack.1 doc/quillmere-repack.1
          DESTINATION ${doc_dir}/man COMPONENT runtime)
else()
  # README.md with the pages it links to, in their folder beside it.
  install(FILES README.md CHANGELOG.md LICENSE DESTINATION ${doc_dir}
          COMPONENT runtime)
endif()
install(FILES doc/batches.md doc/browser.md doc/building.md doc/converter.md
              doc/hardening.md doc/library.md doc/names.md doc/performance.md
              doc/repacking.md doc/unpacker.md
        DESTINATION ${doc_dir}/doc COMPONENT runtime)

# --- The library -------------------------------------------------------------
install(TARGETS util EXPORT quillmere_targets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(FILES include/quillmere/util.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quillmere
        COMPONENT development)
install(EXPORT quillmere_targets NAMESPACE quillmere::
        FILE quillmereTargets.cmake DESTINATION ${cmake_dir}
        COMPONENT development)
configure_package_config_file(cmake/quillmereConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/quillmereConfig.cmake
  INSTALL_DESTINATION ${cmake_dir})
# Before 1.0 a minor release may change the interface.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(compatibility SameMinorVersion)
else()
  set(compatibility SameMajorVersion)
endif()
write_basic_package_version_file(
  ${CMAKE_CURRENT_BINARY_DIR}/quillmereConfigVersion.cmake
  COMPATIBILITY ${compatibility})
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/quillmereConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/quillmereConfigVersion.cmake
        DESTINATION ${cmake_dir} COMPONENT development)

# The .pc file finds its prefix from its own place, so that the installed
# tree can be moved (an unpacked .deb, a --prefix given at install time).
file(RELATIVE_PATH pc_to_prefix /${pkgconfig_dir} /)
string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
configure_file(cmake/quillmere-util.pc.in
  ${CMAKE_CURRENT_BINARY_DIR}/quillmere-util.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/quillmere-util.pc
        DESTINATION ${pkgconfig_dir} COMPONENT development)

# --- Man page and Debian documentation --------------------------------------
# Installed compressed, as man and Debian expect; gzip -n keeps the file
# free of a time stamp, so that packages are reproducible.
if(UNIX)
  find_program(GZIP gzip REQUIRED)
  function(quillmere_gzip source output)
    add_custom_command(OUTPUT ${output}
      COMMAND ${GZIP} -9nc ${source} > ${output}
      DEPENDS ${source} VERBATIM)
  endfunction()
  set(man_pages ${CMAKE_CURRENT_BINARY_DIR}/quillmere.1.gz
    ${CMAKE_CURRENT_BINARY_DIR}/quillmere-unpack.1.gz
    ${CMAKE_CURRENT_BINARY_DIR}/quillmere-repack.1.gz)
  # The package is built from these sources by their authors: a native
  # package in Debian's terms, so its changelog is changelog.gz and its
  # version has no Debian revision.
  set(debian_changelog ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
  foreach(page quillmere quillmere-unpack quillmere-repack)
    quillmere_gzip(${CMAKE_CURRENT_SOURCE_DIR}/doc/${page}.1
      ${CMAKE_CURRENT_BINARY_DIR}/${page}.1.gz)
  endforeach()
  quillmere_gzip(${CMAKE_CURRENT_SOURCE_DIR}/debian/changelog ${debian_changelog})
  add_custom_target(documentation ALL DEPENDS ${man_pages} ${debian_changelog})
  install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          COMPONENT runtime)
  install(FILES debian/copyright ${debian_changelog} DESTINATION ${doc_dir}
          COMPONENT runtime)

  # The newest changelog entry and the man page name the version being
  # packaged.
  file(STRINGS debian/changelog changelog_top LIMIT_COUNT 1)
  if(NOT changelog_top MATCHES "^quillmere \\(${PROJECT_VERSION}\\) ")
    message(WARNING "debian/changelog does not start with version ${PROJECT_VERSION}")
  endif()
  foreach(page quillmere quillmere-unpack quillmere-repack)
    file(STRINGS doc/${page}.1 man_title REGEX "^\\.TH " LIMIT_COUNT 1)
    if(NOT man_title MATCHES "\"quillmere ${PROJECT_VERSION}\"")
      message(WARNING "doc/${page}.1 is not titled for version ${PROJECT_VERSION}")
    endif()
  endforeach()
endif()

# --- CPack ------------------------------------------------------------------
set(CPACK_PACKAGE_NAME quillmere)
set(CPACK_PACKAGE_VENDOR "The quillmere authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
# The extended description, in lines of at most 80 characters.
set(CPACK_PACKAGE_DESCRIPTION [[
quillmere turns one Wwise .wem file whose sound is IMA ADPCM in the
uninterleaved block layout (codec id 0x2, RIFF or RIFX container) into a
plain 16-bit PCM WAVE file, bit-exactly and in one pass. It is made for
converting whole sound banks: a file that cannot be converted ends the run
with one diagnostic line on standard error and exit status 1.

quillmere-unpack writes out the .wem files that games ship inside
SoundBanks (.bnk) and file packages (.pck), after checking the whole index
of its input, so that a game's audio goes from its packages to WAVE files.
quillmere-repack puts edited WAVE and .wem files back into the banks and
packages they came from.

The package also holds libquillmere_util.a, the tool's C++20 library of
checked stream accessors, byte-order codecs and fatal diagnostics, with its
header, a CMake package (quillmere::util) and a pkg-config module
(quillmere-util).]])
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${CMAKE_CURRENT_SOURCE_DIR}/README.md)
set(QUILLMERE_MAINTAINER "The quillmere authors <quillmere@example.org>"
    CACHE STRING "Maintainer of the packages: name and e-mail address")
set(CPACK_PACKAGE_CONTACT "${QUILLMERE_MAINTAINER}")
set(CPACK_STRIP_FILES ON)
# llvm-strip 14, which CMake takes with clang, fails on a static glibc
# executable ("Link field value ... is not a symbol table") and leaves it
# whole; binutils' strip for the same target does the job.
if(CMAKE_STRIP MATCHES "llvm-strip" AND QUILLMERE_STATIC AND NOT WIN32)
  set(strip_names ${CMAKE_LIBRARY_ARCHITECTURE}-strip)
  if(NOT CMAKE_CROSSCOMPILING)
    list(APPEND strip_names strip)
  endif()
  find_program(QUILLMERE_BINUTILS_STRIP NAMES ${strip_names})
  if(QUILLMERE_BINUTILS_STRIP)
    set(CMAKE_STRIP ${QUILLMERE_BINUTILS_STRIP})
  endif()
endif()

# The Debian architecture of the target, not of the build machine.
function(quillmere_debian_architecture out)
  string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" cpu)
  set(known_x86_64 amd64)
  set(known_amd64 amd64)
  set(known_aarch64 arm64)
  set(known_arm64 arm64)
  set(known_s390x s390x)
  set(known_ppc64le ppc64el)
  set(known_riscv64 riscv64)
  set(known_i386 i386)
  set(known_i686 i386)
  if(DEFINED known_${cpu})
    set(${out} ${known_${cpu}} PARENT_SCOPE)
    return()
  endif()
  # Otherwise ask dpkg: about the toolchain's multiarch name when cross
  # compiling, about this machine when not.
  find_program(DPKG_ARCHITECTURE dpkg-architecture)
  find_program(DPKG dpkg)
  if(CMAKE_CROSSCOMPILING AND DPKG_ARCHITECTURE AND CMAKE_CXX_LIBRARY_ARCHITECTURE)
    execute_process(COMMAND ${DPKG_ARCHITECTURE} -qDEB_HOST_ARCH
                            -t${CMAKE_CXX_LIBRARY_ARCHITECTURE}
                    OUTPUT_VARIABLE arch OUTPUT_STRIP_TRAILING_WHITESPACE
                    ERROR_QUIET)
  elseif(NOT CMAKE_CROSSCOMPILING AND DPKG)
    execute_process(COMMAND ${DPKG} --print-architecture
                    OUTPUT_VARIABLE arch OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  if(NOT arch)
    message(WARNING "no Debian architecture known for ${CMAKE_SYSTEM_PROCESSOR}: "
                    "set CPACK_DEBIAN_PACKAGE_ARCHITECTURE")
    set(arch ${cpu})
  endif()
  set(${out} ${arch} PARENT_SCOPE)
endfunction()

if(WIN32)
  # The quillmere-VERSION folder, nothing else.
  set(CPACK_GENERATOR ZIP)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL runtime)
  set(CPACK_ARCHIVE_RUNTIME_FILE_NAME quillmere-${PROJECT_VERSION}-windows-x64)
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY OFF)
elseif(APPLE)
  # A plain archive of the installed tree; no installer tools needed.
  set(CPACK_GENERATOR TGZ)
  set(CPACK_PACKAGE_FILE_NAME quillmere-${PROJECT_VERSION}-macos-${CMAKE_SYSTEM_PROCESSOR})
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION sound)
  if(NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
    quillmere_debian_architecture(CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
  endif()
  if(QUILLMERE_STATIC)
    # The static executable needs no other package. Linked dynamically, a
    # batch of small files takes two to three times as long (the loader's
    # start-up, once per file): the override says so.
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
    install(FILES debian/lintian-overrides DESTINATION share/lintian/overrides
            RENAME quillmere COMPONENT runtime)
  else()
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  endif()
endif()
include(CPack)
