#pragma once
// ConnectGenerator: the protoc plugin that writes C++ Connect clients.
//
// For every file protoc hands it, it writes "<prefix>/<stem>.connect.h" and
// "<prefix>/<stem>.connect.cpp" (empty of clients when the file declares no
// service). For each service, in the file's order:
//   - k<Service>Name, k<Service><Method>Procedure ("/<package>.<Service>/<Method>")
//     and k<Service>Procedures, every path in descriptor order;
//   - class <Service>Client with one const method per procedure, named like the
//     procedure, taking (const core::Context&, const connect::Request<Req>&) and
//     returning core::Result<connect::Response<Res>>;
//   - New<Service>Client(http::HttpDoer, std::string_view base_url), which
//     trims every trailing "/" from the base URL.
//
// Parameters (comma-separated, as protoc passes them after --connect_out=):
//   namespace=zanthera.zantherav1connect    C++ namespace of the clients, with "."
//                                           for "::" (protoc splits at ':'; required)
//   include_prefix=protocol/zantherav1connect  directory of the outputs below the
//                                           include root (required)
//   skip=EventService                       a service to write no client for
//                                           (repeatable)

#include <string>

#include <google/protobuf/compiler/code_generator.h>

namespace zanthera::connectgen {

class ConnectGenerator : public google::protobuf::compiler::CodeGenerator {
 public:
  bool Generate(const google::protobuf::FileDescriptor* file, const std::string& parameter,
                google::protobuf::compiler::GeneratorContext* context, std::string* error) const override;
};

// "GetExitCarriage" -> "get_exit_carriage", "ReverseURL" -> "reverse_url".
std::string SnakeCase(const std::string& name);

}  // namespace zanthera::connectgen
