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
// protobuf's own files (descriptor.proto, linked in with the library) are
// left to their first use too: registering descriptor.proto alone is about a
// fifth of the instructions of `--version`. protobuf reaches them through
// their classes (the options of a file it builds are descriptor.proto's
// messages), which registers them, or as imports of a file being
// registered, and the generated pool registers descriptor.proto itself when
// it is first asked for.

#include <google/protobuf/generated_message_reflection.h>

using google::protobuf::internal::DescriptorTable;

extern "C" void __wrap__ZN6google8protobuf8internal20AddDescriptorsRunnerC1EPKNS1_15DescriptorTableE(
    void* /*self*/, const DescriptorTable* /*table*/) {}
