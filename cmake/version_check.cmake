# quorl_check_version(<file> <json key>...): the configure step fails when
# the version at that place of a JSON file in the source tree is not the
# project's.
function(quorl_check_version file)
  set(path ${CMAKE_SOURCE_DIR}/${file})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
  file(READ ${path} text)
  string(JSON found ERROR_VARIABLE error GET "${text}" ${ARGN})
  if(error)
    message(FATAL_ERROR "${file}: no version at ${ARGN}: ${error}")
  endif()
  if(NOT found STREQUAL PROJECT_VERSION)
    string(REPLACE ";" "." where "${ARGN}")
    message(FATAL_ERROR "${file} says ${where} ${found}, the project is ${PROJECT_VERSION} "
      "(CMakeLists.txt's project() is where the version is set)")
  endif()
endfunction()
