# quorl_stage_vendored(<source dir> <stage dir> <plain text: ON|OFF> [<given files>])
#
# Stages the pinned npm files that ui/vendor.json names (asset path ->
# source path under the source folder) into the pages' stage folder, each
# with its package's licence files beside it (<asset path>.<LICENSE file>),
# since the program ships them. A missing file stops the configure step:
# the pages would lose their Markdown rendering and sanitiser silently.
# With <plain text> ON the pages are built without these libraries (Markdown
# shows as plain text, no analytics) and none is staged.
#
# <given files>, a list of <asset path>=<file>, takes the libraries from
# files already on the machine instead (Debian's libjs-marked and
# node-dompurify, for a package built without a network): each named file is
# staged with the licence of its package (LICENSE*, LICENCE* or COPYING* in
# the folder of its package.json, else the Debian package's copyright file
# that dpkg names for it), node_modules is not read, and an asset that the
# list does not name is left out as in the plain-text pages (without the
# analytics client, no analytics is sent).
include_guard(GLOBAL)

# The licence files of a file on the machine, into <out>.
function(quorl_given_licences out file)
  get_filename_component(dir ${file} DIRECTORY)
  set(licences)
  while(dir AND NOT dir STREQUAL "/" AND NOT licences)
    if(EXISTS ${dir}/package.json)
      file(GLOB licences LIST_DIRECTORIES false ${dir}/LICENSE* ${dir}/LICENCE* ${dir}/COPYING*)
      break()
    endif()
    get_filename_component(dir ${dir} DIRECTORY)
  endwhile()
  if(NOT licences)
    execute_process(COMMAND dpkg-query -S ${file} OUTPUT_VARIABLE owner ERROR_QUIET
      OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
    if(status EQUAL 0)
      string(REGEX REPLACE ":.*" "" owner "${owner}")
      if(EXISTS /usr/share/doc/${owner}/copyright)
        set(licences /usr/share/doc/${owner}/copyright)
      endif()
    endif()
  endif()
  set(${out} ${licences} PARENT_SCOPE)
endfunction()

function(quorl_stage_vendored source_dir stage_dir plain_text)
  file(READ ${source_dir}/ui/vendor.json vendor_json)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source_dir}/ui/vendor.json
    ${source_dir}/package-lock.json)
  string(JSON vendor_count LENGTH "${vendor_json}")
  if(vendor_count EQUAL 0)
    return()
  endif()
  set(given ${ARGN})
  if(given AND NOT plain_text)
    foreach(pair IN LISTS given)
      if(NOT pair MATCHES "^([^=]+)=(/.+)$")
        message(FATAL_ERROR "QUORL_WEB_LIBRARIES: \"${pair}\" is not <asset path>=<absolute file>")
      endif()
      set(asset_path ${CMAKE_MATCH_1})
      set(file ${CMAKE_MATCH_2})
      string(JSON known ERROR_VARIABLE unknown GET "${vendor_json}" "${asset_path}")
      if(unknown)
        message(FATAL_ERROR "QUORL_WEB_LIBRARIES: the pages load no \"${asset_path}\"")
      endif()
      if(NOT EXISTS ${file})
        message(FATAL_ERROR "QUORL_WEB_LIBRARIES: ${file} is missing")
      endif()
      quorl_given_licences(licences ${file})
      if(NOT licences)
        message(FATAL_ERROR "${file} comes with no licence file (none beside its package.json, and "
          "no Debian package's copyright file): it cannot be shipped")
      endif()
      configure_file(${file} ${stage_dir}/${asset_path} COPYONLY)
      foreach(licence IN LISTS licences)
        get_filename_component(licence_name ${licence} NAME)
        configure_file(${licence} ${stage_dir}/${asset_path}.${licence_name} COPYONLY)
      endforeach()
      list(APPEND staged ${asset_path})
    endforeach()
    math(EXPR vendor_last "${vendor_count} - 1")
    foreach(i RANGE ${vendor_last})
      string(JSON asset_path MEMBER "${vendor_json}" ${i})
      list(FIND staged "${asset_path}" at)
      if(at EQUAL -1)
        message(STATUS "The pages are built without ${asset_path} (not in QUORL_WEB_LIBRARIES)")
      endif()
    endforeach()
    return()
  endif()
  math(EXPR vendor_last "${vendor_count} - 1")
  foreach(i RANGE ${vendor_last})
    string(JSON asset_path MEMBER "${vendor_json}" ${i})
    string(JSON source_path GET "${vendor_json}" "${asset_path}")
    if(plain_text)
      continue()
    endif()
    if(NOT EXISTS ${source_dir}/${source_path})
      message(FATAL_ERROR "${source_path} is missing: run scripts/setup (it runs npm ci), or "
        "configure with -DQUORL_PLAIN_TEXT_PAGES=ON to build the pages without their web "
        "libraries (Markdown shown as plain text, no analytics)")
    endif()
    configure_file(${source_dir}/${source_path} ${stage_dir}/${asset_path} COPYONLY)
    string(REGEX MATCH "^node_modules/(@[^/]+/)?[^/]+" package_dir "${source_path}")
    set(licences)
    if(package_dir)
      file(GLOB licences LIST_DIRECTORIES false ${source_dir}/${package_dir}/LICENSE*
        ${source_dir}/${package_dir}/LICENCE* ${source_dir}/${package_dir}/COPYING*)
    endif()
    if(NOT licences)
      message(FATAL_ERROR "${source_path} comes with no licence file (LICENSE, LICENCE or "
        "COPYING in its package's folder): it cannot be shipped")
    endif()
    foreach(licence IN LISTS licences)
      get_filename_component(licence_name ${licence} NAME)
      configure_file(${licence} ${stage_dir}/${asset_path}.${licence_name} COPYONLY)
    endforeach()
  endforeach()
endfunction()
