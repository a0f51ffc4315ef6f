# The executable's icons, as .ico files made at build time from SVGs
# (rsvg-convert from librsvg2-bin, icotool from icoutils) and compiled into
# a target through resources/windows/icons.rc: the program's own icon at
# the sizes Explorer picks from (256 px kept as PNG, as Windows stores it),
# and the tray's two health images at the notification area's sizes.
set(ZELOR_ICON_DIR ${CMAKE_BINARY_DIR}/windows-icons)
find_program(ZELOR_RSVG_CONVERT rsvg-convert REQUIRED)
find_program(ZELOR_ICOTOOL icotool REQUIRED)
set(ZELOR_ICONS)
function(zelor_icon name svg sizes png_sizes)
  set(args)
  foreach(size ${sizes})
    set(png ${ZELOR_ICON_DIR}/${name}-${size}.png)
    add_custom_command(OUTPUT ${png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${ZELOR_ICON_DIR}
      COMMAND ${ZELOR_RSVG_CONVERT} -w ${size} -h ${size} ${svg} -o ${png}
      DEPENDS ${svg} VERBATIM)
    list(APPEND pngs ${png})
    if(size IN_LIST png_sizes)
      list(APPEND args -r ${png})
    else()
      list(APPEND args ${png})
    endif()
  endforeach()
  add_custom_command(OUTPUT ${ZELOR_ICON_DIR}/${name}.ico
    COMMAND ${ZELOR_ICOTOOL} -c -o ${ZELOR_ICON_DIR}/${name}.ico ${args}
    DEPENDS ${pngs} VERBATIM)
  set(ZELOR_ICONS ${ZELOR_ICONS} ${ZELOR_ICON_DIR}/${name}.ico PARENT_SCOPE)
endfunction()
zelor_icon(app-icon ${CMAKE_SOURCE_DIR}/resources/windows/app-icon.svg "16;20;24;32;40;48;64;128;256" "256")
foreach(name tray-active tray-inactive)
  zelor_icon(${name} ${CMAKE_SOURCE_DIR}/resources/static/branding/${name}.svg "16;20;24;32;48" "")
endforeach()
add_custom_target(zelor_windows_icons DEPENDS ${ZELOR_ICONS})
set(ZELOR_APP_ICON ${ZELOR_ICON_DIR}/app-icon.ico)

function(zelor_windows_icons target)
  set(rc ${CMAKE_SOURCE_DIR}/resources/windows/icons.rc)
  target_sources(${target} PRIVATE ${rc})
  target_include_directories(${target} PRIVATE $<$<COMPILE_LANGUAGE:RC>:${ZELOR_ICON_DIR}>)
  set_source_files_properties(${rc} TARGET_DIRECTORY ${target} PROPERTIES OBJECT_DEPENDS "${ZELOR_ICONS}")
  add_dependencies(${target} zelor_windows_icons)
endfunction()

# The version resource (file properties, the Apps list, SmartScreen): the
# release's version, ZELOR_BUILD_VERSION as the release writer takes it.
if(NOT ZELOR_BUILD_VERSION)
  if(DEFINED ENV{ZELOR_BUILD_VERSION})
    set(ZELOR_BUILD_VERSION $ENV{ZELOR_BUILD_VERSION})
  else()
    file(STRINGS ${CMAKE_SOURCE_DIR}/platform/release.h default_version REGEX "DEFAULT_VERSION = ")
    string(REGEX REPLACE ".*\"(.*)\".*" "\\1" ZELOR_BUILD_VERSION "${default_version}")
  endif()
endif()
if(NOT ZELOR_BUILD_VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
  message(FATAL_ERROR "Invalid build version: ${ZELOR_BUILD_VERSION}")
endif()
set(ZELOR_VERSION_COMMAS "${CMAKE_MATCH_1},${CMAKE_MATCH_2},${CMAKE_MATCH_3},0")
configure_file(${CMAKE_SOURCE_DIR}/resources/windows/version.rc.in ${CMAKE_BINARY_DIR}/windows-version/version.rc @ONLY)
function(zelor_windows_version target)
  target_sources(${target} PRIVATE ${CMAKE_BINARY_DIR}/windows-version/version.rc)
endfunction()
