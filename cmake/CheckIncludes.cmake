# Fails when a source file under src/ includes a header of an area that its own area may not
# depend on, so the dependency order of the libraries (see src/CMakeLists.txt) cannot be broken
# by an include that the shared include path would otherwise accept.
#
#   cmake -DSRC=<src folder> -DAREAS=<a=dep,dep;b=dep;...> -P CheckIncludes.cmake
#
# AREAS lists every area with the areas it may use directly; what those may use is allowed too.
cmake_minimum_required(VERSION 3.25)

if(NOT SRC OR NOT AREAS)
  message(FATAL_ERROR "usage: cmake -DSRC=<folder> -DAREAS=<area=deps;...> -P CheckIncludes.cmake")
endif()
get_filename_component(SRC "${SRC}" ABSOLUTE)

set(names "")
foreach(entry ${AREAS})
  string(REPLACE "=" ";" parts "${entry}")
  list(GET parts 0 name)
  list(LENGTH parts n)
  set(deps "")
  if(n GREATER 1)
    list(GET parts 1 deps)
    string(REPLACE "," ";" deps "${deps}")
  endif()
  set(direct_${name} ${deps})
  list(APPEND names ${name})
endforeach()

# Closure of each area's dependencies, by repeated widening (the graph is small).
foreach(name ${names})
  set(allowed ${direct_${name}})
  set(changed TRUE)
  while(changed)
    set(changed FALSE)
    foreach(d ${allowed})
      foreach(dd ${direct_${d}})
        if(NOT dd IN_LIST allowed)
          list(APPEND allowed ${dd})
          set(changed TRUE)
        endif()
      endforeach()
    endforeach()
  endwhile()
  set(allowed_${name} ${allowed})
endforeach()

set(violations 0)
foreach(name ${names})
  if(NOT IS_DIRECTORY ${SRC}/${name})
    continue()
  endif()
  file(GLOB_RECURSE files ${SRC}/${name}/*.h ${SRC}/${name}/*.hpp ${SRC}/${name}/*.cpp
       ${SRC}/${name}/*.cc ${SRC}/${name}/*.proto)
  foreach(f ${files})
    file(STRINGS ${f} lines REGEX "^[ \t]*(#[ \t]*include|import)[ \t]+\"[^\"/]+/")
    foreach(line ${lines})
      string(REGEX MATCH "\"([^\"/]+)/" _ "${line}")
      set(target ${CMAKE_MATCH_1})
      if(target STREQUAL name OR NOT target IN_LIST names OR target IN_LIST allowed_${name})
        continue()
      endif()
      file(RELATIVE_PATH rel ${SRC} ${f})
      message(NOTICE "${rel}: area '${name}' may not include '${target}/': ${line}")
      math(EXPR violations "${violations} + 1")
    endforeach()
  endforeach()
endforeach()

if(violations GREATER 0)
  message(FATAL_ERROR "${violations} include(s) point against the dependency order")
endif()
