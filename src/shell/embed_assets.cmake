# quorl_embed(OUTPUT <file.cpp>
#             [ASSETS <dir> <qualified function>]
#             [TEXT <qualified symbol> <file>]...
#             [RGBA <qualified symbol> <png file>]...)
#
# Runs quorl_asset_pack at build time and writes one C++ source to OUTPUT
# (add it to a target's sources). ASSETS compresses every file under <dir>
# into a table returned by the function (files whose name starts with "."
# are left out); TEXT embeds a file's bytes as a std::string_view; RGBA
# embeds a PNG's pixels as a quorl::shell::RawImage. The step reruns when a
# file under the folder changes; adding or removing a file reconfigures.
include_guard(GLOBAL)

function(quorl_embed)
  cmake_parse_arguments(E "" "OUTPUT" "ASSETS;TEXT;RGBA" ${ARGN})
  set(args --output ${E_OUTPUT})
  set(depends quorl_asset_pack)
  if(E_ASSETS)
    list(GET E_ASSETS 0 dir)
    list(GET E_ASSETS 1 fn)
    file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false ${dir}/*)
    list(APPEND args --assets ${dir} ${fn})
    list(APPEND depends ${files})
  endif()
  foreach(kind TEXT RGBA)
    set(items ${E_${kind}})
    list(LENGTH items n)
    set(i 0)
    while(i LESS n)
      list(GET items ${i} symbol)
      math(EXPR j "${i} + 1")
      list(GET items ${j} file)
      string(TOLOWER ${kind} flag)
      list(APPEND args --${flag} ${symbol} ${file})
      list(APPEND depends ${file})
      math(EXPR i "${i} + 2")
    endwhile()
  endforeach()
  add_custom_command(OUTPUT ${E_OUTPUT}
    COMMAND quorl_asset_pack ${args}
    DEPENDS ${depends}
    COMMENT "Embedding ${E_OUTPUT}"
    VERBATIM)
endfunction()
