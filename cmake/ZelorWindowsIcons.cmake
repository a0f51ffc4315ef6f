# The tray's .ico files, made from the branding SVGs at the sizes the
# notification area picks from (rsvg-convert from librsvg2-bin, icotool from
# icoutils), and compiled into a target through resources/windows/tray-icons.rc.
set(ZELOR_ICON_DIR ${CMAKE_BINARY_DIR}/windows-icons)
find_program(ZELOR_RSVG_CONVERT rsvg-convert REQUIRED)
find_program(ZELOR_ICOTOOL icotool REQUIRED)
set(ZELOR_ICONS)
foreach(name tray-active tray-inactive)
  set(svg ${CMAKE_SOURCE_DIR}/resources/static/branding/${name}.svg)
  set(pngs)
  foreach(size 16 20 24 32 48)
    set(png ${ZELOR_ICON_DIR}/${name}-${size}.png)
    add_custom_command(OUTPUT ${png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${ZELOR_ICON_DIR}
      COMMAND ${ZELOR_RSVG_CONVERT} -w ${size} -h ${size} ${svg} -o ${png}
      DEPENDS ${svg} VERBATIM)
    list(APPEND pngs ${png})
  endforeach()
  add_custom_command(OUTPUT ${ZELOR_ICON_DIR}/${name}.ico
    COMMAND ${ZELOR_ICOTOOL} -c -o ${ZELOR_ICON_DIR}/${name}.ico ${pngs}
    DEPENDS ${pngs} VERBATIM)
  list(APPEND ZELOR_ICONS ${ZELOR_ICON_DIR}/${name}.ico)
endforeach()
add_custom_target(zelor_windows_icons DEPENDS ${ZELOR_ICONS})

function(zelor_windows_icons target)
  set(rc ${CMAKE_SOURCE_DIR}/resources/windows/tray-icons.rc)
  target_sources(${target} PRIVATE ${rc})
  target_include_directories(${target} PRIVATE $<$<COMPILE_LANGUAGE:RC>:${ZELOR_ICON_DIR}>)
  set_source_files_properties(${rc} TARGET_DIRECTORY ${target} PROPERTIES OBJECT_DEPENDS "${ZELOR_ICONS}")
  add_dependencies(${target} zelor_windows_icons)
endfunction()
