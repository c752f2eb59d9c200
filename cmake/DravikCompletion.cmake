# Writes the bash completion of a program with commands from the program's own help texts at build
# time, so every command and option the program accepts is completed (cmake -P script).
#   -DPROGRAM=<built program>  -DOUTPUT=<completion file>
# Values are completed by their placeholder in the help: DIR folders, FILE files, COMMAND the
# commands; other values (N, ...) get no suggestions.
include(${CMAKE_CURRENT_LIST_DIR}/DravikHelpText.cmake)

dravik_read_help("${PROGRAM}" H)
get_filename_component(program_name "${PROGRAM}" NAME)
string(MAKE_C_IDENTIFIER "_${program_name}" function_name)

# The bash words that complete one placeholder.
function(_dravik_complete_value placeholder out_var)
  if(placeholder STREQUAL "DIR")
    set(words "mapfile -t COMPREPLY < <(compgen -d -- \"$cur\")")
  elseif(placeholder STREQUAL "FILE")
    set(words "mapfile -t COMPREPLY < <(compgen -f -- \"$cur\")")
  elseif(placeholder STREQUAL "COMMAND")
    set(words "mapfile -t COMPREPLY < <(compgen -W \"$commands\" -- \"$cur\")")
  else()
    set(words "")  # N and the like: nothing to suggest
  endif()
  set(${out_var} "${words}" PARENT_SCOPE)
endfunction()

list(JOIN H_COMMANDS " " commands)
list(JOIN H_OPTIONS " " top_options)
set(cases "")
foreach(command IN LISTS H_COMMANDS)
  list(JOIN H_${command}_OPTIONS " " options)
  string(APPEND cases "    ${command})\n")
  if(H_${command}_VALUED)
    string(APPEND cases "        case $prev in\n")
    foreach(valued IN LISTS H_${command}_VALUED)
      string(REGEX MATCH "^([^=]+)=(.*)$" _ "${valued}")
      set(option "${CMAKE_MATCH_1}")
      _dravik_complete_value("${CMAKE_MATCH_2}" words)
      if(words STREQUAL "")
        string(APPEND cases "            ${option}) return ;;\n")
      else()
        string(APPEND cases "            ${option}) ${words}; return ;;\n")
      endif()
    endforeach()
    string(APPEND cases "        esac\n")
  endif()
  string(APPEND cases "        if [[ $cur == -* ]]; then\n")
  string(APPEND cases "            mapfile -t COMPREPLY < <(compgen -W \"${options}\" -- \"$cur\")\n")
  set(positional "")
  if(H_${command}_POSITIONALS)  # a command may take options only
    list(GET H_${command}_POSITIONALS 0 positional)
  endif()
  if(NOT positional STREQUAL "")  # a name such as "N" would read as false
    _dravik_complete_value("${positional}" words)
    string(APPEND cases "        else\n            ${words}\n")
  endif()
  string(APPEND cases "        fi ;;\n")
endforeach()

file(WRITE "${OUTPUT}" "# bash completion for ${program_name}: its commands, their options and values.
# Generated from the program's own --help when it is built; do not edit.

${function_name}()
{
    local cur=\${COMP_WORDS[COMP_CWORD]} prev=\"\" command=\"\" i
    local commands=\"${commands}\"
    (( COMP_CWORD > 0 )) && prev=\${COMP_WORDS[COMP_CWORD - 1]}
    # --option=value: bash splits at the =.
    if [[ $prev == = ]] && (( COMP_CWORD > 1 )); then prev=\${COMP_WORDS[COMP_CWORD - 2]}; fi
    if [[ $cur == = ]]; then cur=\"\"; fi
    # The command is the first word that is no option.
    for (( i = 1; i < COMP_CWORD; i++ )); do
        case \${COMP_WORDS[i]} in
            -*) ;;
            *) command=\${COMP_WORDS[i]}; break ;;
        esac
    done
    COMPREPLY=()
    case $command in
    \"\")
        mapfile -t COMPREPLY < <(compgen -W \"$commands ${top_options}\" -- \"$cur\") ;;
${cases}    esac
}
complete -o filenames -F ${function_name} ${program_name}
")
