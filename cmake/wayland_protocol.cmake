# quorl_wayland_protocol(TARGET XML): an object library TARGET with the
# client code wayland-scanner makes from the protocol description XML; its
# header's folder is in TARGET_INCLUDE, and the header itself in
# TARGET_HEADER (list it among a library's sources so that it is made first).
function(quorl_wayland_protocol target xml)
  pkg_check_modules(QUORL_WAYLAND_CLIENT REQUIRED IMPORTED_TARGET wayland-client)
  pkg_get_variable(scanner wayland-scanner wayland_scanner)
  if(NOT scanner)
    find_program(scanner wayland-scanner REQUIRED)
  endif()
  get_filename_component(name ${xml} NAME_WE)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/protocols)
  set(header ${out}/${name}-client-protocol.h)
  set(code ${out}/${name}-protocol.c)
  add_custom_command(
    OUTPUT ${header} ${code}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
    COMMAND ${scanner} client-header ${xml} ${header}
    COMMAND ${scanner} private-code ${xml} ${code}
    DEPENDS ${xml}
    COMMENT "Generating the ${name} client protocol"
    VERBATIM)
  # Generated C, kept apart from the C++ warning flags.
  add_library(${target} OBJECT ${code})
  target_link_libraries(${target} PRIVATE PkgConfig::QUORL_WAYLAND_CLIENT)
  set(${target}_INCLUDE ${out} PARENT_SCOPE)
  set(${target}_HEADER ${header} PARENT_SCOPE)
endfunction()
