# Run after a role's library is linked (cmake -P): gives the library the
# name that carries its SHA-256, beside it, and writes the header that
# builds that name into the executable. An updated executable therefore
# only ever opens the libraries it was built with.
#   -DLIBRARY=<built library> -DSTEM=<vellmora-desktop | vellmora-engine>
#   -DCONSTANT=<name of the constant> -DHEADER=<generated header>
file(SHA256 ${LIBRARY} digest)
get_filename_component(folder ${LIBRARY} DIRECTORY)
set(name lib${STEM}-${digest}.so)

# Earlier builds' names go; a hard link keeps the disk use of one copy.
file(GLOB stale ${folder}/lib${STEM}-*.so)
foreach(old IN LISTS stale)
  get_filename_component(old_name ${old} NAME)
  if(NOT old_name STREQUAL name)
    file(REMOVE ${old})
  endif()
endforeach()
if(NOT EXISTS ${folder}/${name})
  file(CREATE_LINK ${LIBRARY} ${folder}/${name} COPY_ON_ERROR)
endif()

set(content "#pragma once\n// Generated: the ${STEM} library this executable was built with.\ninline constexpr const char* ${CONSTANT} = \"${name}\";\n")
if(EXISTS ${HEADER})
  file(READ ${HEADER} current)
else()
  set(current "")
endif()
if(NOT current STREQUAL content)
  file(WRITE ${HEADER} "${content}")
endif()
