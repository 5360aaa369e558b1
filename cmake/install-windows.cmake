# The Windows package (cpack, ZIP): tavcom.exe, which needs no DLL beside it,
# with the README and the licence, all in one folder.
install(TARGETS tavcom RUNTIME DESTINATION .)
install(FILES README.md LICENSE CHANGELOG.md DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME tavcom)
set(CPACK_PACKAGE_VENDOR "the tavcom authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "PC link to an electronic cash register over RS-232")
set(CPACK_SYSTEM_NAME windows-x86_64)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
include(CPack)
