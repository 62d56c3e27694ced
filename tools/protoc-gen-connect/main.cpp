// protoc-gen-connect: protoc plugin writing C++ Connect clients (see generator.h).
//
//   protoc --plugin=protoc-gen-connect=<this>
//     --connect_out=namespace=zanthera.zantherav1connect,include_prefix=protocol/zantherav1connect:<out> ...

#include <google/protobuf/compiler/plugin.h>

#include "tools/protoc-gen-connect/generator.h"

int main(int argc, char* argv[]) {
  zanthera::connectgen::ConnectGenerator generator;
  return google::protobuf::compiler::PluginMain(argc, argv, &generator);
}
