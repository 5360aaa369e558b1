# The Windows package (cpack, ZIP): tavcom.exe, which needs no DLL beside it,
# with the README and the licence, all in one folder.
install(TARGETS tavcom RUNTIME DESTINATION .)
# The texts with CR LF line ends, as Notepad and every Windows editor expect.
set(TAVCOM_WINDOWS_TEXTS)
foreach(text README.md LICENSE CHANGELOG.md)
  set(crlf ${CMAKE_CURRENT_BINARY_DIR}/windows-texts/${text})
  add_custom_command(OUTPUT ${crlf}
    COMMAND ${CMAKE_COMMAND} -DIN=${PROJECT_SOURCE_DIR}/${text} -DOUT=${crlf}
            -P ${PROJECT_SOURCE_DIR}/cmake/crlf.cmake
    DEPENDS ${PROJECT_SOURCE_DIR}/${text} ${PROJECT_SOURCE_DIR}/cmake/crlf.cmake VERBATIM)
  list(APPEND TAVCOM_WINDOWS_TEXTS ${crlf})
endforeach()
add_custom_target(tavcom_windows_texts ALL DEPENDS ${TAVCOM_WINDOWS_TEXTS})
install(FILES ${TAVCOM_WINDOWS_TEXTS} DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME tavcom)
set(CPACK_PACKAGE_VENDOR "the tavcom authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "PC link to an electronic cash register over RS-232")
set(CPACK_SYSTEM_NAME windows-x86_64)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
# tavcom.exe without its symbols: 3.0 MB of them in a static build.
set(CPACK_STRIP_FILES ON)
include(CPack)
