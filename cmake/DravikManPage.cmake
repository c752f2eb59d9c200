# Makes the man page of a program from its own help texts at build time, so the page never drifts
# from what the program says (cmake -P script).
#   -DPROGRAM=<built program>  -DHELP2MAN=<help2man>  -DGZIP=<gzip>
#   -DSUMMARY=<one-line summary for NAME>  -DSEE_ALSO=<roff text>  -DOUTPUT=<page>.1.gz
# help2man turns `PROGRAM --help` and `PROGRAM --version` into the page; every command listed under
# "Commands:" gets a section of its own holding its `PROGRAM COMMAND --help`.
include(${CMAKE_CURRENT_LIST_DIR}/DravikHelpText.cmake)

# Help text as roff: verbatim lines, with roff's control characters made literal.
function(_dravik_roff_verbatim text out_var)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out_var} ".nf\n${text}.fi\n" PARENT_SCOPE)
endfunction()

dravik_read_help("${PROGRAM}" H)
get_filename_component(program_name "${PROGRAM}" NAME)

set(include_text "")
if(H_COMMANDS)
  string(APPEND include_text "[COMMANDS]\n")
  foreach(command IN LISTS H_COMMANDS)
    if(command STREQUAL "help")  # the overview above says what it does
      continue()
    endif()
    _dravik_roff_verbatim("${H_${command}_HELP}" verbatim)
    string(APPEND include_text ".SS \"${program_name} ${command}\"\n${verbatim}")
  endforeach()
endif()
if(SEE_ALSO)
  string(APPEND include_text "[SEE ALSO]\n${SEE_ALSO}\n")
endif()
get_filename_component(output_dir "${OUTPUT}" DIRECTORY)
string(REGEX REPLACE "\\.gz$" "" page "${OUTPUT}")
file(WRITE "${page}.include" "${include_text}")

execute_process(
  COMMAND "${HELP2MAN}" --no-info --section=1 "--name=${SUMMARY}" "--include=${page}.include"
          "--output=${page}" "${PROGRAM}"
  RESULT_VARIABLE rc ERROR_VARIABLE errors)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "help2man failed for ${PROGRAM}: ${errors}")
endif()
# -n: no name or time stamp in the archive, so the same page gives the same bytes.
execute_process(COMMAND "${GZIP}" -n -9 -f "${page}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip failed for ${page}")
endif()
