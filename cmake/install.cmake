# Install rules: every program goes to bin/ with its man page (docs/<name>.1,
# as <name>.1.gz) in share/man/man1 and its bash completion in
# share/bash-completion/completions/<name>; the page on the rfile format goes
# to share/man/man5, the overview vorn(7) to share/man/man7, the copyright
# and the changelog (docs/debian/) to share/doc/vorn.  Man pages and the
# changelog are compressed with gzip -9n, as Debian policy asks: no name or
# time in the header, so the same page always gives the same bytes.  One completion script serves every program, installed
# under each program's name, since bash-completion loads a command's
# completion from the file of that name.

set(VORN_COMPLETION_DIR ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

find_program(VORN_GZIP gzip REQUIRED)
# Installs source (a path in the source tree) compressed as <its name>.gz
# into destination.
function(vorn_install_gzipped source destination)
  get_filename_component(name ${source} NAME)
  string(REPLACE "/" "_" target_name "gz_${destination}_${name}")
  set(out ${CMAKE_BINARY_DIR}/gz/${destination}/${name}.gz)
  add_custom_command(OUTPUT ${out}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/gz/${destination}
                     COMMAND ${VORN_GZIP} -9n -c ${source} > ${out}
                     DEPENDS ${source} VERBATIM)
  add_custom_target(${target_name} ALL DEPENDS ${out})
  install(FILES ${out} DESTINATION ${destination})
endfunction()

# Installs program name and records it in the global property VORN_PROGRAMS
# (the install test checks every program listed there).
function(vorn_install_program name)
  install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  set_property(GLOBAL APPEND PROPERTY VORN_PROGRAMS ${name})
  set(page ${PROJECT_SOURCE_DIR}/docs/${name}.1)
  if(EXISTS ${page})
    vorn_install_gzipped(${page} ${CMAKE_INSTALL_MANDIR}/man1)
  else()
    message(AUTHOR_WARNING "program ${name} has no man page docs/${name}.1")
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/completion/vorn.bash
          DESTINATION ${VORN_COMPLETION_DIR} RENAME ${name})
endfunction()

vorn_install_gzipped(${PROJECT_SOURCE_DIR}/docs/rfile.5 ${CMAKE_INSTALL_MANDIR}/man5)
vorn_install_gzipped(${PROJECT_SOURCE_DIR}/docs/vorn.7 ${CMAKE_INSTALL_MANDIR}/man7)
vorn_install_gzipped(${PROJECT_SOURCE_DIR}/docs/debian/changelog ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/docs/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
