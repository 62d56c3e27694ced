# zanthera_connect_stubs(OUT_SOURCES <var> OUT_INCLUDE_DIR <var>
#                        NAMESPACE <c++ namespace> PREFIX <dir below the include root>
#                        IMPORT_ROOT <proto import root> FILES <absolute .proto paths...>
#                        [MATCHING <regex>] [SKIP <service names...>])
#
# Runs protoc with protoc-gen-connect on FILES (those matching MATCHING, when
# given) at build time. The outputs,
# "<PREFIX>/<stem>.connect.h" and ".cpp" under <OUT_INCLUDE_DIR>, are returned
# in <OUT_SOURCES>; nothing generated is committed. The messages' own C++
# (the ".pb.h" each output includes) comes from elsewhere, e.g. zanthera::proto.
include_guard(GLOBAL)

if(NOT TARGET protobuf::protoc)
  find_package(Protobuf REQUIRED)
endif()

function(zanthera_connect_stubs)
  cmake_parse_arguments(S "" "OUT_SOURCES;OUT_INCLUDE_DIR;NAMESPACE;PREFIX;IMPORT_ROOT;MATCHING" "FILES;SKIP" ${ARGN})
  if(S_MATCHING)
    list(FILTER S_FILES INCLUDE REGEX "${S_MATCHING}")
  endif()
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/connect_gen)
  set(outs)
  set(rel)
  foreach(f IN LISTS S_FILES)
    file(RELATIVE_PATH r ${S_IMPORT_ROOT} ${f})
    list(APPEND rel ${r})
    get_filename_component(stem ${f} NAME_WE)
    list(APPEND outs ${gen}/${S_PREFIX}/${stem}.connect.h ${gen}/${S_PREFIX}/${stem}.connect.cpp)
  endforeach()
  string(REPLACE "::" "." ns "${S_NAMESPACE}")
  set(param "namespace=${ns},include_prefix=${S_PREFIX}")
  foreach(s IN LISTS S_SKIP)
    string(APPEND param ",skip=${s}")
  endforeach()
  add_custom_command(
    OUTPUT ${outs}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${gen}
    COMMAND protobuf::protoc
      --plugin=protoc-gen-connect=$<TARGET_FILE:protoc-gen-connect>
      --proto_path=${S_IMPORT_ROOT}
      --connect_out=${param}:${gen}
      ${rel}
    DEPENDS ${S_FILES} protoc-gen-connect protobuf::protoc
    COMMENT "Generating Connect clients in ${S_PREFIX}"
    VERBATIM)
  set(${S_OUT_SOURCES} ${outs} PARENT_SCOPE)
  set(${S_OUT_INCLUDE_DIR} ${gen} PARENT_SCOPE)
endfunction()
