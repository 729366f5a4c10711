# Copies the schema with its package renamed, so that the official library's generated classes
# (namespace quellmar_ref::v1) can live in one program beside our own records (quellmar::v1).
# The wire form does not depend on the package name.
file(READ ${IN} text)
string(REPLACE "package quellmar.v1;" "package quellmar_ref.v1;" renamed "${text}")
if(renamed STREQUAL text)
  message(FATAL_ERROR "no 'package quellmar.v1;' line in ${IN}")
endif()
file(WRITE ${OUT} "${renamed}")
