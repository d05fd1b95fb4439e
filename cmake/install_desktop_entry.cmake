# Installs the desktop entry, run by `cmake --install`: the template with its
# Exec line naming the installed program under the prefix of this
# installation. The quoting is the one the program uses for the entry that
# start on login writes (src/app/autostart.cpp), so both entries are alike.
#
# In: quorl_entry_template, quorl_entry_file (where the filled-in entry is
# staged), quorl_program and quorl_applications (each relative to the
# prefix, or absolute).
foreach(var quorl_program quorl_applications)
  if(NOT IS_ABSOLUTE "${${var}}")
    set(${var} "${CMAKE_INSTALL_PREFIX}/${${var}}")
  endif()
  get_filename_component(${var} "${${var}}" ABSOLUTE)
endforeach()

if(quorl_program MATCHES "[\t\r\n]")
  message(FATAL_ERROR "The program's path holds a line break or a tab, which a desktop entry cannot hold: ${quorl_program}")
endif()
# Inside the quotes ", `, $ and \ take a backslash; the file format then
# writes every backslash twice and "%" twice, so that it is no field code.
set(exec "${quorl_program}")
string(REPLACE "\\" "\\\\" exec "${exec}")
string(REPLACE "\"" "\\\"" exec "${exec}")
string(REPLACE "`" "\\`" exec "${exec}")
string(REPLACE "$" "\\$" exec "${exec}")
set(exec "\"${exec}\"")
string(REPLACE "\\" "\\\\" exec "${exec}")
string(REPLACE "%" "%%" exec "${exec}")

file(READ "${quorl_entry_template}" entry)
string(REPLACE "@EXEC@" "${exec}" entry "${entry}")
file(WRITE "${quorl_entry_file}" "${entry}")
file(INSTALL DESTINATION "${quorl_applications}" TYPE FILE FILES "${quorl_entry_file}")
