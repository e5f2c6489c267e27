# Installs the build into an empty prefix, as `cmake --install` would for a
# user, and checks that a desktop finds the player there: the program in bin/,
# the desktop entry in applications/ launching exactly that program, and the
# metainfo in metainfo/ pointing at that entry.
# Run with -DBUILD_DIR=<build tree> -DPREFIX=<scratch folder>.

file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()

set(program "${PREFIX}/bin/plejer")
set(entry "${PREFIX}/share/applications/org.plejer.Plejer.desktop")
set(metainfo "${PREFIX}/share/metainfo/org.plejer.Plejer.metainfo.xml")
foreach(f "${program}" "${entry}" "${metainfo}")
  if(NOT EXISTS "${f}")
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
execute_process(COMMAND test -x "${program}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "not executable: ${program}")
endif()

file(STRINGS "${entry}" exec REGEX "^Exec=")
if(NOT exec STREQUAL "Exec=plejer %F")
  message(FATAL_ERROR "the entry must start the installed program with the chosen files, found: ${exec}")
endif()
# The entry's icon is found where an icon theme looks for it, and the entry
# names the window class the program gives its window: its own id.
file(STRINGS "${entry}" icon REGEX "^Icon=")
string(REGEX REPLACE "^Icon=" "" icon "${icon}")
set(icon_file "${PREFIX}/share/icons/hicolor/scalable/apps/${icon}.svg")
if(icon STREQUAL "" OR NOT EXISTS "${icon_file}")
  message(FATAL_ERROR "the entry's icon \"${icon}\" is not installed in the hicolor theme: ${icon_file}")
endif()
file(STRINGS "${entry}" wmclass REGEX "^StartupWMClass=")
if(NOT wmclass STREQUAL "StartupWMClass=org.plejer.Plejer")
  message(FATAL_ERROR "the entry must name the window class org.plejer.Plejer, found: ${wmclass}")
endif()
file(READ "${metainfo}" xml)
# The software centre offers the player for what its entry opens.
file(STRINGS "${entry}" mimetypes REGEX "^MimeType=")
string(REGEX REPLACE "^MimeType=" "" mimetypes "${mimetypes}")
string(REPLACE "\\;" ";" mimetypes "${mimetypes}")
string(REGEX REPLACE ";$" "" mimetypes "${mimetypes}")
string(REGEX MATCHALL "<mediatype>[^<]+</mediatype>" mediatypes "${xml}")
string(REGEX REPLACE "</?mediatype>" "" mediatypes "${mediatypes}")
list(SORT mimetypes)
list(SORT mediatypes)
if(mimetypes STREQUAL "" OR NOT mimetypes STREQUAL mediatypes)
  message(FATAL_ERROR "the entry opens \"${mimetypes}\", the metainfo provides \"${mediatypes}\"")
endif()
if(NOT xml MATCHES "<launchable type=\"desktop-id\">org.plejer.Plejer.desktop</launchable>")
  message(FATAL_ERROR "the metainfo does not launch the installed entry")
endif()

file(REMOVE_RECURSE "${PREFIX}")
