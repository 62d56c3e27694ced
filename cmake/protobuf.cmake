# Protobuf code generation lives with the schema in proto/CMakeLists.txt.
find_package(Protobuf QUIET)
