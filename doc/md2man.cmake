# cmake -DIN=page.md -DOUT=page -DVERSION=... -DMD2MAN=go-md2man -DGZIP=gzip -P md2man.cmake
# Writes OUT (roff) and OUT.gz from the Markdown page IN, with @VERSION@ in
# its header replaced by the kit's version, and hyphenation turned off after
# the .TH line (which turns it on again; go-md2man's own .nh comes before
# it): a file name broken at a line end is one the pager's search misses.
cmake_minimum_required(VERSION 3.20)
file(READ ${IN} text)
string(REPLACE "@VERSION@" "${VERSION}" text "${text}")
file(WRITE ${OUT}.md "${text}")
execute_process(COMMAND ${MD2MAN} -in ${OUT}.md -out ${OUT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "go-md2man failed on ${IN}")
endif()
file(READ ${OUT} roff)
string(REGEX REPLACE "(^|\n)(\\.TH [^\n]*\n)" "\\1\\2.nh\n" roff "${roff}")
if(NOT roff MATCHES "(^|\n)\\.TH [^\n]*\n\\.nh\n")
  message(FATAL_ERROR "go-md2man made no .TH line of ${IN}")
endif()
file(WRITE ${OUT} "${roff}")
execute_process(COMMAND ${GZIP} -9n -c ${OUT} OUTPUT_FILE ${OUT}.gz RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${OUT}")
endif()
