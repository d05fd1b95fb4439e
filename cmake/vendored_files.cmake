# quorl_stage_vendored(<source dir> <stage dir> <plain text: ON|OFF>)
#
# Stages the pinned npm files that ui/vendor.json names (asset path ->
# source path under the source folder) into the pages' stage folder, each
# with its package's licence files beside it (<asset path>.<LICENSE file>),
# since the program ships them. A missing file stops the configure step:
# the pages would lose their Markdown rendering and sanitiser silently.
# With <plain text> ON the pages are built without these libraries (Markdown
# shows as plain text, no analytics) and none is staged.
include_guard(GLOBAL)

function(quorl_stage_vendored source_dir stage_dir plain_text)
  file(READ ${source_dir}/ui/vendor.json vendor_json)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source_dir}/ui/vendor.json
    ${source_dir}/package-lock.json)
  string(JSON vendor_count LENGTH "${vendor_json}")
  if(vendor_count EQUAL 0)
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
