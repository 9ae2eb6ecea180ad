# Lays out the folder the wheel is built from (run with cmake -P by the wheel target): the
# package as the build tree has it, the kit's shared libraries in tactorkit/_libs under their
# sonames, finding each other beside themselves, and the simulated controller in tactorkit/_bin.
#   STAGE     the folder to lay out (emptied first)
#   SOURCE    python/ of the source tree (pyproject.toml, setup.py)
#   PACKAGE   the build tree's copy of the package
#   FILES     a file listing "path|soname" per library and "path|" per program
file(REMOVE_RECURSE ${STAGE})
file(MAKE_DIRECTORY ${STAGE}/tactorkit/_libs ${STAGE}/tactorkit/_bin)
file(COPY ${SOURCE}/pyproject.toml ${SOURCE}/setup.py DESTINATION ${STAGE})
file(GLOB package_files ${PACKAGE}/*.py ${PACKAGE}/py.typed)
list(FILTER package_files EXCLUDE REGEX "/_location\\.py$")
file(COPY ${package_files} DESTINATION ${STAGE}/tactorkit)
file(WRITE ${STAGE}/tactorkit/_location.py
"\"\"\"Where this copy of the package finds the kit: inside itself, as the wheel carries it.\"\"\"

LIBRARY_DIR = \"_libs\"
PROGRAM_DIR = \"_bin\"
")

file(STRINGS ${FILES} entries)
foreach(entry IN LISTS entries)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 path)
  list(LENGTH parts count)
  if(count GREATER 1)
    list(GET parts 1 soname)
    file(COPY_FILE ${path} ${STAGE}/tactorkit/_libs/${soname})
    file(RPATH_SET FILE ${STAGE}/tactorkit/_libs/${soname} NEW_RPATH "$ORIGIN")
  else()
    get_filename_component(name ${path} NAME)
    file(COPY ${path} DESTINATION ${STAGE}/tactorkit/_bin
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                          WORLD_READ WORLD_EXECUTE)
    file(RPATH_REMOVE FILE ${STAGE}/tactorkit/_bin/${name})
  endif()
endforeach()
