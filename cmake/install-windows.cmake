# The Windows package (cpack, ZIP): tavcom.exe, which needs no DLL beside it,
# with the README written for Windows (README-windows.md, as README.md), the
# documents it links, the licence and the change log, all in one folder:
#
#   tavcom.exe  README.md  LICENSE  CHANGELOG.md
#   docs/jobs-and-files.md  docs/events.md  sim/README.md
#
# scripts/wine_e2e.sh makes the ZIP and checks that every link of its README
# resolves inside it.
install(TARGETS tavcom RUNTIME DESTINATION .)
# The texts with CR LF line ends, as Notepad and every Windows editor expect:
# source, then its place in the package.
set(TAVCOM_WINDOWS_TEXTS
  README-windows.md README.md
  LICENSE LICENSE
  CHANGELOG.md CHANGELOG.md
  docs/jobs-and-files.md docs/jobs-and-files.md
  docs/events.md docs/events.md
  sim/README.md sim/README.md)
set(TAVCOM_WINDOWS_TEXT_FILES)
while(TAVCOM_WINDOWS_TEXTS)
  list(POP_FRONT TAVCOM_WINDOWS_TEXTS source packaged)
  set(crlf ${CMAKE_CURRENT_BINARY_DIR}/windows-texts/${packaged})
  add_custom_command(OUTPUT ${crlf}
    COMMAND ${CMAKE_COMMAND} -DIN=${PROJECT_SOURCE_DIR}/${source} -DOUT=${crlf}
            -P ${PROJECT_SOURCE_DIR}/cmake/crlf.cmake
    DEPENDS ${PROJECT_SOURCE_DIR}/${source} ${PROJECT_SOURCE_DIR}/cmake/crlf.cmake VERBATIM)
  list(APPEND TAVCOM_WINDOWS_TEXT_FILES ${crlf})
  get_filename_component(folder ${packaged} DIRECTORY)
  if(NOT folder)
    set(folder .)
  endif()
  install(FILES ${crlf} DESTINATION ${folder})
endwhile()
add_custom_target(tavcom_windows_texts ALL DEPENDS ${TAVCOM_WINDOWS_TEXT_FILES})

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME tavcom)
set(CPACK_PACKAGE_VENDOR "the tavcom authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "PC link to an electronic cash register over RS-232")
set(CPACK_SYSTEM_NAME windows-x86_64)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
# tavcom.exe without its symbols: 3.3 MB with them in a static build, 1.5 MB
# without.
set(CPACK_STRIP_FILES ON)
include(CPack)
