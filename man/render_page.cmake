# cmake -DSOURCE=x.1.scd -DOUTPUT=x.1 -DPROJECT_VERSION=v -DPLEXA_PRIVATE_LIBDIR=dir
#       -DSCDOC=scdoc -DGZIP=gzip -P render_page.cmake
# Fills in @PROJECT_VERSION@ and @PLEXA_PRIVATE_LIBDIR@, then writes OUTPUT
# (roff) and OUTPUT.gz (compressed without a time stamp).
string(REPLACE "_" "\\_" PLEXA_PRIVATE_LIBDIR "${PLEXA_PRIVATE_LIBDIR}")  # "_" is markup in scdoc
configure_file(${SOURCE} ${OUTPUT}.scd @ONLY)
execute_process(COMMAND ${SCDOC} INPUT_FILE ${OUTPUT}.scd OUTPUT_FILE ${OUTPUT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE ${OUTPUT})
  message(FATAL_ERROR "scdoc failed on ${SOURCE}")
endif()
# scdoc starts a paragraph (.P) after every heading and before every heading,
# list item end or other paragraph as well; man readers skip those, and
# mandoc -T lint warns about each. Only the paragraphs that start text stay.
file(READ ${OUTPUT} roff)
set(previous "")
while(NOT roff STREQUAL previous)
  set(previous "${roff}")
  string(REGEX REPLACE "\n[.]P\n([.](SH|SS|RE|P|PP)[ \n])" "\n\\1" roff "${roff}")
  string(REGEX REPLACE "(\n[.](SH|SS|TH) [^\n]*)\n[.]P\n" "\\1\n" roff "${roff}")
endwhile()
file(WRITE ${OUTPUT} "${roff}")
execute_process(COMMAND ${GZIP} -9 -n -c ${OUTPUT} OUTPUT_FILE ${OUTPUT}.gz RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${OUTPUT}")
endif()
