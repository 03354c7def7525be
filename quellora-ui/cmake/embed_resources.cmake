# cmake -DDIR=<folder> -DPREFIX=<prefix> -DNAME=<name> -DRCC=<rcc> -DOUT=<file.cpp> -P embed_resources.cmake
#
# Compiles every file under DIR into the Qt resource source OUT, each under
# :/PREFIX/<its path in DIR>. The file list is known only when this runs (the
# panel's build names its files by their content), so the list is made here;
# OUT is replaced only when it changes.

foreach(var DIR PREFIX NAME RCC OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed_resources.cmake: ${var} is not set")
  endif()
endforeach()
if(NOT EXISTS "${DIR}/index.html")
  message(FATAL_ERROR "embed_resources.cmake: ${DIR} has no index.html")
endif()

file(GLOB_RECURSE files RELATIVE "${DIR}" "${DIR}/*")
list(SORT files)

function(xml_escape text out)
  string(REPLACE "&" "&amp;" text "${text}")
  string(REPLACE "<" "&lt;" text "${text}")
  string(REPLACE ">" "&gt;" text "${text}")
  string(REPLACE "\"" "&quot;" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(qrc "<!DOCTYPE RCC>\n<RCC version=\"1.0\">\n  <qresource prefix=\"/${PREFIX}\">\n")
foreach(file IN LISTS files)
  xml_escape("${file}" alias)
  xml_escape("${DIR}/${file}" source)
  string(APPEND qrc "    <file alias=\"${alias}\">${source}</file>\n")
endforeach()
string(APPEND qrc "  </qresource>\n</RCC>\n")

set(qrc_file "${OUT}.qrc")
file(WRITE "${qrc_file}" "${qrc}")
execute_process(
  COMMAND "${RCC}" --name "${NAME}" --output "${OUT}.new" "${qrc_file}"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "embed_resources.cmake: rcc failed on ${qrc_file}")
endif()
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")
