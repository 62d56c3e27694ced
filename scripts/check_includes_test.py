#!/usr/bin/env python3
"""Tests of scripts/check-includes on a small tree of its own: the clean tree
passes, and each fault planted in a copy of it fails with its message.

Run: python3 scripts/check_includes_test.py   (ctest: check_includes)
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check-includes")

LAYERS = """\
layer core
layer foundations uses core
layer platform uses core
layer worker uses core foundations platform
layer device uses core foundations platform worker
layer cmd uses core foundations platform worker device
layer tools uses core foundations platform worker device
layer testing uses core foundations platform worker device tools
core core
foundations foundations/domain
platform platform/** third_party/anytls/**
worker worker/**
device device/**
cmd cmd/**
tools tools/**
testing testing/**
"""

# The clean tree: every layer once, a test on the testing layer, a program,
# a package in a sub-directory of third_party/anytls and one with a folder.
CLEAN = {
    "LAYERS": LAYERS,
    "core/CMakeLists.txt": "zanthera_package(core SOURCES err.cpp TESTS err_test.cpp TEST_DEPS zanthera::testsupport)\n",
    "core/err.h": "#pragma once\n",
    "core/err.cpp": '#include "core/err.h"\n',
    "core/err_test.cpp": '#include "core/err.h"\n#include "testing/support/temp_dir.h"\n'
                                  '#include "testing/gtest_main/skip.h"\n',
    "foundations/domain/CMakeLists.txt": "zanthera_package(domain SOURCES error.cpp PUBLIC_DEPS zanthera::core)\n",
    "foundations/domain/error.h": '#pragma once\n#include "core/err.h"\n',
    "foundations/domain/error.cpp": '#include "foundations/domain/error.h"\n',
    "platform/net/CMakeLists.txt": "zanthera_package(net SOURCES tcp.cpp PUBLIC_DEPS zanthera::core)\n",
    "platform/net/tcp.h": '#pragma once\n#include "core/err.h"\n',
    "platform/net/tcp.cpp": '#include "platform/net/tcp.h"\n',
    "third_party/anytls/session/CMakeLists.txt":
        "zanthera_package(anytls_session SOURCES session.cpp PUBLIC_DEPS zanthera::net)\n",
    "third_party/anytls/session/session.h": '#pragma once\n#include "platform/net/tcp.h"\n',
    "third_party/anytls/session/session.cpp": '#include "third_party/anytls/session/session.h"\n',
    "device/carrier/CMakeLists.txt":
        "zanthera_package(carrier SOURCES carrier.cpp proxy/pipe.cpp PUBLIC_DEPS zanthera::domain\n"
        "  DEPS zanthera::net zanthera::anytls_session)\n",
    "device/carrier/carrier.h": '#pragma once\n#include "foundations/domain/error.h"\n',
    "device/carrier/carrier.cpp": '#include "device/carrier/carrier.h"\n#include "platform/net/tcp.h"\n'
                                    '#include "third_party/anytls/session/session.h"\n',
    "device/carrier/proxy/pipe.h": '#pragma once\n',
    "device/carrier/proxy/pipe.cpp": '#include "device/carrier/proxy/pipe.h"\n#include <vector>\n',
    "worker/files/CMakeLists.txt": "zanthera_package(files SOURCES store.cpp PUBLIC_DEPS zanthera::core)\n",
    "worker/files/store.h": '#pragma once\n#include "core/err.h"\n',
    "worker/files/store.cpp": '#include "worker/files/store.h"\n',
    "cmd/zanthera/CMakeLists.txt": "zanthera_package(cmd SOURCES program.cpp DEPS zanthera::carrier)\n"
                                   "add_executable(zanthera main.cpp)\n"
                                   "target_link_libraries(zanthera PRIVATE zanthera::cmd)\n",
    "cmd/zanthera/program.h": "#pragma once\n",
    "cmd/zanthera/program.cpp": '#include "cmd/zanthera/program.h"\n#include "device/carrier/carrier.h"\n',
    "cmd/zanthera/main.cpp": '#include "cmd/zanthera/program.h"\n',
    "tools/gen/CMakeLists.txt": "add_executable(gen gen.cpp)\n",
    "tools/gen/gen.cpp": "int main() { return 0; }\n",
    "testing/support/CMakeLists.txt": "zanthera_package(testsupport PUBLIC_DEPS zanthera::core)\n",
    "testing/support/temp_dir.h": '#pragma once\n#include "core/err.h"\n',
    "testing/gtest_main/CMakeLists.txt": "add_library(zanthera_gtest_main STATIC gtest_main.cpp)\n"
                                         "target_link_libraries(zanthera_gtest_main PUBLIC zanthera_core)\n",
    "testing/gtest_main/skip.h": '#pragma once\n#include "core/err.h"\n',
    "testing/gtest_main/gtest_main.cpp": '#include "testing/gtest_main/skip.h"\n',
}


def replace(path, old, new):
    def plant(tree):
        with open(os.path.join(tree, path)) as f:
            text = f.read()
        assert old in text, (path, old)
        with open(os.path.join(tree, path), "w") as f:
            f.write(text.replace(old, new))
    return plant


def write(path, text):
    def plant(tree):
        os.makedirs(os.path.dirname(os.path.join(tree, path)), exist_ok=True)
        with open(os.path.join(tree, path), "w") as f:
            f.write(text)
    return plant


def append(path, text):
    def plant(tree):
        with open(os.path.join(tree, path), "a") as f:
            f.write(text)
    return plant


# (what is planted, how, a line the check must print)
PLANTS = [
    ("a platform package declares a client package",
     replace("platform/net/CMakeLists.txt", "PUBLIC_DEPS zanthera::core", "PUBLIC_DEPS zanthera::core zanthera::carrier"),
     "platform/net/CMakeLists.txt:1: net (platform) depends on carrier (device): platform may use core, platform"),
    ("a cycle core <-> net",
     replace("core/CMakeLists.txt", "SOURCES err.cpp", "SOURCES err.cpp DEPS zanthera::net"),
     "cycle between declared dependencies: core -> net -> core"),
    ("a cycle inside one layer",
     replace("foundations/domain/CMakeLists.txt", "PUBLIC_DEPS zanthera::core", "PUBLIC_DEPS zanthera::core zanthera::carrier"),
     "cycle between declared dependencies: carrier -> domain -> carrier"),
    ("an include by a relative path",
     replace("device/carrier/carrier.cpp", '"platform/net/tcp.h"', '"../../platform/net/tcp.h"'),
     'device/carrier/carrier.cpp:2: includes "../../platform/net/tcp.h" by a relative path'),
    ("an include of a file beside the includer",
     replace("device/carrier/carrier.cpp", '"device/carrier/carrier.h"', '"carrier.h"'),
     'device/carrier/carrier.cpp:1: includes "carrier.h" beside it: write its path in the tree'),
    ("a project header in angle brackets",
     replace("device/carrier/proxy/pipe.cpp", "<vector>", "<core/err.h>"),
     "device/carrier/proxy/pipe.cpp:2: includes <core/err.h>: a project header is included in quotes"),
    ("a source no target compiles",
     write("device/carrier/forgotten.cpp", '#include "device/carrier/carrier.h"\n'),
     "device/carrier/forgotten.cpp: no target compiles it"),
    ("an undeclared include in a package's sub-folder",
     append("device/carrier/proxy/pipe.cpp", '#include "core/err.h"\n'),
     "device/carrier/proxy/pipe.cpp:3: includes core without zanthera::core in DEPS of carrier"),
    ("a public header on a private dependency",
     append("device/carrier/carrier.h", '#include "platform/net/tcp.h"\n'),
     "public header includes platform/net: zanthera::net belongs in PUBLIC_DEPS of carrier"),
    ("an undeclared include of third_party/anytls",
     replace("device/carrier/CMakeLists.txt", " zanthera::anytls_session)", ")"),
     "device/carrier/carrier.cpp:3: includes third_party/anytls/session without zanthera::anytls_session in DEPS"),
    ("third_party/anytls including what it does not declare",
     append("third_party/anytls/session/session.cpp", '#include "foundations/domain/error.h"\n'),
     "third_party/anytls/session/session.cpp:2: includes foundations/domain without zanthera::domain in DEPS of "
     "anytls_session"),
    ("third_party/anytls on a layer above its own",
     replace("third_party/anytls/session/CMakeLists.txt", "PUBLIC_DEPS zanthera::net", "PUBLIC_DEPS zanthera::net zanthera::domain"),
     "anytls_session (platform) depends on domain (foundations)"),
    ("product code on the testing layer",
     replace("device/carrier/CMakeLists.txt", "DEPS zanthera::net", "DEPS zanthera::testsupport zanthera::net"),
     "carrier (device) depends on testsupport (testing): only tests use it"),
    ("a program that is no test linking the testing layer",
     append("cmd/zanthera/CMakeLists.txt", "target_link_libraries(zanthera PRIVATE zanthera::testsupport)\n"),
     "program zanthera links testsupport (testing), which only tests use"),
    ("a program of a layer linking a layer above it",
     append("platform/net/CMakeLists.txt", "add_executable(netdev tcp.cpp)\n"
                                           "target_link_libraries(netdev PRIVATE zanthera::net zanthera::carrier)\n"),
     "platform/net/CMakeLists.txt:2: program netdev (platform) links carrier (device): platform may use core, platform"),
    ("the whole tree as an include directory",
     append("tools/gen/CMakeLists.txt", "target_include_directories(gen PRIVATE ${CMAKE_SOURCE_DIR})\n"),
     "tools/gen/CMakeLists.txt:2: target_include_directories gives the whole tree"),
    ("product code on tools",
     lambda tree: (write("tools/data/CMakeLists.txt", "zanthera_package(data SOURCES data.cpp)\n")(tree),
                   write("tools/data/data.h", "#pragma once\n")(tree),
                   write("tools/data/data.cpp", '#include "tools/data/data.h"\n')(tree),
                   replace("device/carrier/CMakeLists.txt", "DEPS zanthera::net", "DEPS zanthera::data zanthera::net")(tree)),
     "carrier (device) depends on data (tools): device may use"),
    ("a package with no layer",
     replace("LAYERS", "cmd cmd/**\n", ""),
     "cmd/zanthera/CMakeLists.txt:1: cmd (cmd/zanthera) has no layer in LAYERS"),
    ("an include of a directory that declares no package",
     append("device/carrier/carrier.cpp", '#include "device/nothing/here.h"\n'),
     "device/carrier/carrier.cpp:4: includes device/nothing, which declares no package"),
    ("a lower layer's file including a higher layer's header, its target declaring it",
     lambda tree: (write("worker/files/borrowed.cpp", '#include "device/carrier/carrier.h"\n')(tree),
                   replace("device/carrier/CMakeLists.txt", "proxy/pipe.cpp", "proxy/pipe.cpp ${CMAKE_SOURCE_DIR}/worker/files/borrowed.cpp")(tree)),
     "worker/files/borrowed.cpp:1: includes device/carrier/carrier.h, of the device layer, which the worker layer does "
     "not use (LAYERS)"),
    ("a core source including a device header",
     append("core/err.cpp", '#include "device/carrier/carrier.h"\n'),
     "core/err.cpp:2: includes device/carrier/carrier.h, of the device layer, which the core layer does not use"),
    ("a device test including a higher layer's test helper",
     lambda tree: (write("cmd/zanthera/fixture_test.h", "#pragma once\n")(tree),
                   write("device/carrier/carrier_test.cpp", '#include "cmd/zanthera/fixture_test.h"\n')(tree),
                   replace("device/carrier/CMakeLists.txt", "PUBLIC_DEPS", "TESTS carrier_test.cpp TEST_DEPS zanthera::cmd PUBLIC_DEPS")(tree)),
     "device/carrier/carrier_test.cpp:1: includes cmd/zanthera/fixture_test.h, of the cmd layer, which the device layer "
     "does not use"),
    ("a program including what it does not link",
     append("cmd/zanthera/main.cpp", '#include "platform/net/tcp.h"\n'),
     "cmd/zanthera/main.cpp:2: includes platform/net but zanthera does not link zanthera::net"),
]


class CheckIncludes(unittest.TestCase):
    def setUp(self):
        self.tree = tempfile.mkdtemp(prefix="check-includes-")
        self.addCleanup(shutil.rmtree, self.tree)
        for path, text in CLEAN.items():
            write(path, text)(self.tree)

    def run_check(self):
        p = subprocess.run([sys.executable, CHECK, self.tree], capture_output=True, text=True, timeout=60)
        return p.returncode, p.stdout + p.stderr

    def test_clean_tree_passes(self):
        code, out = self.run_check()
        self.assertEqual(code, 0, out)
        self.assertEqual(out, "")

    def test_each_planted_fault_fails(self):
        for what, plant, want in PLANTS:
            with self.subTest(what):
                self.setUp()
                plant(self.tree)
                code, out = self.run_check()
                self.assertEqual(code, 1, out)
                self.assertIn(want, out)


if __name__ == "__main__":
    unittest.main()
