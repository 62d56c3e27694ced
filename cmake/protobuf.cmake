# Protobuf code generation lives with the schema in protocol/schema/CMakeLists.txt.
#
# The program and the tests link protobuf statically: relocating the shared
# library and registering its own descriptors took a fifth of the start of a
# command such as `status`. (protobuf's soname names its exact version, so a
# newer protobuf meant a rebuild either way.) The library paths are looked up
# again at each configure, so a build directory first configured for the
# shared library follows too.
set(Protobuf_USE_STATIC_LIBS ON)
foreach(_za_pb_var Protobuf_LIBRARY_RELEASE Protobuf_LIBRARY_DEBUG Protobuf_LITE_LIBRARY_RELEASE
    Protobuf_LITE_LIBRARY_DEBUG Protobuf_PROTOC_LIBRARY_RELEASE Protobuf_PROTOC_LIBRARY_DEBUG)
  if(DEFINED CACHE{${_za_pb_var}} AND NOT "$CACHE{${_za_pb_var}}" MATCHES "\\.a$")
    unset(${_za_pb_var} CACHE)
  endif()
endforeach()
find_package(Protobuf QUIET)
