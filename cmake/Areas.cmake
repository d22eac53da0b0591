# One library per top-level area of src/ (static, or shared in sanitizer builds: see
# CMakeLists.txt), built from every .cpp below the area's folder except tests (*_test.cpp), and
# one GoogleTest binary per area from its *_test.cpp files, registered with CTest under a label
# named after the area.
#
#   zuln_area(NAME <area> [DIR <folder under src>] [DEPS <areas or targets>...] [PROTO_FLAT]
#             [PROTO_ROOT <folder under src>])
#
# The area's .proto files are registered with the protobuf runtime under their path below src/,
# or, with PROTO_FLAT, under their file name alone (the generated headers stay at their path
# below gen/ either way), or, with PROTO_ROOT, under their path below that folder (imports name
# files the same way, and the generated headers are at that same path below gen/, so that the
# include path and with it every compile command stay as they are); there, files that declare a service
# also get their gRPC stubs (.grpc.pb.h).
#
# An area without sources yet is skipped, so areas appear as they get code.
set(ZULN_AREAS "" CACHE INTERNAL "")
set(ZULN_AREA_GRAPH "" CACHE INTERNAL "")

# protoc (and, for files with a service, grpc_cpp_plugin) over `protos`, named below
# src/<root>; the generated sources join `lib`.
function(zuln_protoc lib root)
  set(base ${PROJECT_SOURCE_DIR}/src/${root})
  set(out ${PROJECT_BINARY_DIR}/gen)
  set(grpc_used OFF)
  foreach(p ${ARGN})
    file(RELATIVE_PATH rel ${base} ${p})
    string(REGEX REPLACE "\\.proto$" "" stem ${rel})
    set(outputs ${out}/${stem}.pb.h ${out}/${stem}.pb.cc)
    set(args --cpp_out=${out})
    file(STRINGS ${p} services REGEX "^service ")
    if(services)
      list(APPEND outputs ${out}/${stem}.grpc.pb.h ${out}/${stem}.grpc.pb.cc)
      list(APPEND args --grpc_out=${out} --plugin=protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin>)
      set(grpc_used ON)
    endif()
    add_custom_command(
      OUTPUT ${outputs}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
      COMMAND protobuf::protoc ${args} -I ${base} ${p}
      DEPENDS ${p} protobuf::protoc gRPC::grpc_cpp_plugin
      COMMENT "Compiling ${root}/${rel}"
      VERBATIM)
    target_sources(${lib} PRIVATE ${outputs})
  endforeach()
  target_link_libraries(${lib} PUBLIC protobuf::libprotobuf)
  if(grpc_used)
    target_link_libraries(${lib} PUBLIC gRPC::grpc++)
  endif()
endfunction()

function(zuln_area)
  cmake_parse_arguments(A "PROTO_FLAT" "NAME;DIR;PROTO_ROOT" "DEPS" ${ARGN})
  if(NOT A_DIR)
    set(A_DIR ${A_NAME})
  endif()
  set(dir ${PROJECT_SOURCE_DIR}/src/${A_DIR})
  # Every area, with or without code yet, joins the include-direction check.
  string(REPLACE ";" "," deps_text "${A_DEPS}")
  set(ZULN_AREA_GRAPH ${ZULN_AREA_GRAPH} "${A_DIR}=${deps_text}" CACHE INTERNAL "")
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.cc)
  set(srcs "")
  set(tests "")
  foreach(f ${all})
    if(f MATCHES "_test\\.(cpp|cc)$")
      list(APPEND tests ${f})
    elseif(f MATCHES "/testdata/" OR f MATCHES "/main\\.cpp$")
    else()
      list(APPEND srcs ${f})
    endif()
  endforeach()
  # Protocol Buffers sources of the area, compiled by protoc inside the build.
  file(GLOB_RECURSE protos CONFIGURE_DEPENDS ${dir}/*.proto)
  if(NOT srcs AND NOT protos)
    return()
  endif()

  set(lib zuln_${A_NAME})
  add_library(${lib} ${ZULN_AREA_LIBRARY_TYPE} ${srcs})
  target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/gen)
  set(deps "")
  foreach(d ${A_DEPS})
    if(TARGET zuln_${d})
      list(APPEND deps zuln_${d})
    elseif(TARGET ${d})
      list(APPEND deps ${d})
    endif()
  endforeach()
  target_link_libraries(${lib} PUBLIC zuln_thirdparty ${deps})
  if(protos AND A_PROTO_ROOT)
    zuln_protoc(${lib} ${A_PROTO_ROOT} ${protos})
  elseif(protos AND A_PROTO_FLAT)
    foreach(p ${protos})
      get_filename_component(pdir ${p} DIRECTORY)
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src ${pdir})
      protobuf_generate(TARGET ${lib} LANGUAGE cpp PROTOS ${p} APPEND_PATH
        IMPORT_DIRS ${PROJECT_SOURCE_DIR}/src
        PROTOC_OUT_DIR ${PROJECT_BINARY_DIR}/gen/${rel})
    endforeach()
    target_link_libraries(${lib} PUBLIC protobuf::libprotobuf)
  elseif(protos)
    protobuf_generate(TARGET ${lib} LANGUAGE cpp PROTOS ${protos}
      IMPORT_DIRS ${PROJECT_SOURCE_DIR}/src
      PROTOC_OUT_DIR ${PROJECT_BINARY_DIR}/gen)
    target_link_libraries(${lib} PUBLIC protobuf::libprotobuf)
  endif()
  set(ZULN_AREAS ${ZULN_AREAS} ${A_NAME} CACHE INTERNAL "")

  if(tests)
    set(bin ${A_NAME}_tests)
    add_executable(${bin} ${tests})
    target_link_libraries(${bin} PRIVATE ${lib} GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${bin}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS ${A_NAME} TIMEOUT 600
      WORKING_DIRECTORY ${PROJECT_BINARY_DIR})
    zuln_test_binary_built(${bin} ${A_NAME})
  endif()
endfunction()

# A test binary's tests are listed at test time; a binary that is missing then (a build that
# stopped early, a target left out) is reported by CTest under a test that carries no label, so
# a run selected by label would pass with fewer tests. This test carries the binary's label and
# fails when it cannot be run.
function(zuln_test_binary_built bin label)
  add_test(NAME ${bin}_built COMMAND ${bin} --gtest_list_tests)
  set_tests_properties(${bin}_built PROPERTIES LABELS ${label} TIMEOUT 120
                       WORKING_DIRECTORY ${PROJECT_BINARY_DIR})
endfunction()

# Every library of the project that exists, for programs that may use any of them.
function(zuln_all_areas out)
  set(libs "")
  foreach(a ${ZULN_AREAS})
    list(APPEND libs zuln_${a})
  endforeach()
  set(${out} ${libs} PARENT_SCOPE)
endfunction()
