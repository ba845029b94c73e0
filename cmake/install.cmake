# Install rules: every program goes to bin/ with its man page (docs/<name>.1)
# in share/man/man1 and its bash completion in
# share/bash-completion/completions/<name>; the page on the rfile format goes
# to share/man/man5.  One completion script serves every program, installed
# under each program's name, since bash-completion loads a command's
# completion from the file of that name.

set(VORN_COMPLETION_DIR ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

# Installs program name and records it in the global property VORN_PROGRAMS
# (the install test checks every program listed there).
function(vorn_install_program name)
  install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  set_property(GLOBAL APPEND PROPERTY VORN_PROGRAMS ${name})
  set(page ${PROJECT_SOURCE_DIR}/docs/${name}.1)
  if(EXISTS ${page})
    install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  else()
    message(AUTHOR_WARNING "program ${name} has no man page docs/${name}.1")
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/completion/vorn.bash
          DESTINATION ${VORN_COMPLETION_DIR} RENAME ${name})
endfunction()

install(FILES ${PROJECT_SOURCE_DIR}/docs/rfile.5 DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)
