# mbport_gzip(SOURCE OUTPUT): a build step that writes OUTPUT, SOURCE
# compressed at maximum and without a name or time stamp, as Debian wants
# installed documentation. The output's folder is made first (Ninja makes it
# itself, Make does not), and the file is written under a name of its own
# and renamed, so a gzip that fails leaves no partial OUTPUT that a later
# build would take for done.
function(mbport_gzip source output)
  get_filename_component(folder ${output} DIRECTORY)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
    COMMAND sh -c "gzip -9nc \"$1\" >\"$2.part\" && mv -f \"$2.part\" \"$2\" || { rm -f \"$2.part\"; exit 1; }"
            mbport-gzip ${source} ${output}
    DEPENDS ${source}
    VERBATIM)
endfunction()
