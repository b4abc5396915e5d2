# cmake -DIN=page.md -DOUT=page -DVERSION=... -DMD2MAN=go-md2man -DGZIP=gzip -P md2man.cmake
# Writes OUT (roff) and OUT.gz from the Markdown page IN, with @VERSION@ in
# its header replaced by the kit's version.
cmake_minimum_required(VERSION 3.20)
file(READ ${IN} text)
string(REPLACE "@VERSION@" "${VERSION}" text "${text}")
file(WRITE ${OUT}.md "${text}")
execute_process(COMMAND ${MD2MAN} -in ${OUT}.md -out ${OUT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "go-md2man failed on ${IN}")
endif()
execute_process(COMMAND ${GZIP} -9n -c ${OUT} OUTPUT_FILE ${OUT}.gz RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${OUT}")
endif()
