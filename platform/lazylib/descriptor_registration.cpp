// The generated messages of a program linked with zanthera_lazy_descriptors
// register their files with protobuf's generated pool when first used (a
// message's descriptor(), its reflection, a printer built on them) rather
// than each at start. Registering parses every file's descriptor to index
// its names: a third of the instructions of a command such as `status`,
// which uses none of them.
//
// protobuf registers a file either way: the static object every generated
// file defines (an AddDescriptorsRunner) does it at start, and the first
// use of one of its messages does it too, along with the files it imports.
// The linker sends the program's calls of that object's constructor here
// (--wrap), and this constructor leaves the file to its first use. Only for
// programs that never look a type or service up by name in the generated
// pool before using it: such a lookup finds nothing until then.
//
// protobuf's own files (descriptor.proto and the well-known types, linked in
// with the library) still register at start, as they did when protobuf was
// a shared library: protobuf may look them up by name itself.

#include <cstring>

#include <google/protobuf/generated_message_reflection.h>

using google::protobuf::internal::DescriptorTable;

extern "C" void __real__ZN6google8protobuf8internal20AddDescriptorsRunnerC1EPKNS1_15DescriptorTableE(
    void* self, const DescriptorTable* table);

extern "C" void __wrap__ZN6google8protobuf8internal20AddDescriptorsRunnerC1EPKNS1_15DescriptorTableE(
    void* self, const DescriptorTable* table) {
  constexpr char kOwn[] = "google/protobuf/";
  if (table->filename != nullptr && std::strncmp(table->filename, kOwn, sizeof kOwn - 1) == 0)
    __real__ZN6google8protobuf8internal20AddDescriptorsRunnerC1EPKNS1_15DescriptorTableE(self, table);
}
