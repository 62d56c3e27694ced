// Elevation through the real pkexec and polkitd: a private mount namespace
// with a tmpfs over /run (its own system bus), a private /etc/passwd that
// knows the user ztest and private polkit rules that answer YES or NO for
// running programs as root. The request is made as ztest; the sidecar
// reports the identity it ran with.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apps/desktop/testing/sidecar_dir_test.h"
#include "core/context.h"
#include "core/process.h"
#include "testing/gtest_main/skip.h"
#include "testing/support/temp_dir.h"

namespace zanthera::desktop {
namespace {

namespace fs = std::filesystem;
using zanthera::testsupport::ReadAll;
using zanthera::testsupport::WriteAll;

// Sets up the namespace, starts the bus and polkitd, runs the probe as
// ztest and stops both again. $1 the directory, $2 the verdict, $3 the uid,
// then the probe's arguments. An update installation gets a copy of the
// package database, an empty /opt and /var/log of its own, and the database's
// answer afterwards.
constexpr const char* kNamespace = R"sh(set -eu
T=$1; VERDICT=$2; ZUID=$3; shift 3
mount --make-rprivate /
mount -t tmpfs -o mode=755 tmpfs /run
if [ "$1" = --install-update ]; then
  cp -a /var/lib/dpkg "$T/dpkg"
  mount --bind "$T/dpkg" /var/lib/dpkg
  mount -t tmpfs -o mode=755 tmpfs /opt
  mount -t tmpfs -o mode=755 tmpfs /var/log
fi
mkdir -p /run/dbus
cp /etc/passwd "$T/passwd"
echo "ztest:x:$ZUID:$ZUID::/nonexistent:/bin/sh" >> "$T/passwd"
mount --bind "$T/passwd" /etc/passwd
mkdir -p "$T/rules.d"
cat > "$T/rules.d/50-ztest.rules" <<RULE
polkit.addRule(function(action, subject) {
  if (action.id == "org.freedesktop.policykit.exec" && subject.user == "ztest") return polkit.Result.$VERDICT;
});
RULE
chmod 755 "$T/rules.d"; chmod 644 "$T/rules.d/50-ztest.rules"
mount --bind "$T/rules.d" /etc/polkit-1/rules.d
bus=$(dbus-daemon --system --fork --print-pid)
/usr/lib/polkit-1/polkitd --no-debug > "$T/polkitd.log" 2>&1 &
polkitd=$!
trap 'kill $polkitd $bus 2>/dev/null; wait $polkitd 2>/dev/null || true' EXIT
i=0
until dbus-send --system --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
    string:org.freedesktop.PolicyKit1 2>/dev/null | grep -q 'boolean true'; do
  i=$((i + 1)); [ $i -lt 200 ] || { echo "polkitd did not start" >&2; exit 1; }
  sleep 0.05
done
mkdir -p "$T/run"; chown "$ZUID:$ZUID" "$T/run"; chmod 700 "$T/run"
setpriv --reuid "$ZUID" --regid "$ZUID" --clear-groups \
  env -i PATH=/usr/bin:/bin XDG_RUNTIME_DIR="$T/run" "$T/bin/desktop-elevate-probe" "$@" > "$T/outcome"
if [ "$1" = --install-update ]; then
  dpkg-query -W -f='${Package} ${Version}' zanthera > "$T/query" 2>&1 || true
  cat /opt/zanthera/marker > "$T/marker" 2>&1 || true
fi
)sh";

class RealPolkit : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) ZA_SKIP_MISSING() << "needs root for a mount namespace";
    ::chmod(dir_.Path().c_str(), 0755);
    fs::create_directories(dir_ / "bin");
    fs::copy_file(ZA_ELEVATE_PROBE, dir_ / "bin/desktop-elevate-probe");
    ::chmod((dir_ / "bin").c_str(), 0755);
    testsupport::WriteScript(dir_ / "bin/zanthera", R"sh(if [ "$1" = status ]; then
  printf '{"data":{"state_dir":"/home/ztest/.zanthera"}}'; exit 0
fi
printf 'euid=%s args=%s' "$(id -u)" "$*")sh");
    WriteAll(dir_ / "ns.sh", kNamespace);
  }
  nlohmann::json Run(const char* verdict, std::vector<std::string> probe_args = {"network", "tun"}) {
    const std::string uid = std::to_string(60000 + ::getpid() % 5000);
    std::vector<std::string> argv = {"unshare", "-m", "/bin/sh", dir_ / "ns.sh", dir_.Path(), verdict, uid};
    argv.insert(argv.end(), probe_args.begin(), probe_args.end());
    auto out = core::RunCombinedOutput(core::Background(), {.argv = argv});
    EXPECT_TRUE(out) << out.error().Message() << "\n" << ReadAll(dir_ / "polkitd.log");
    return nlohmann::json::parse(ReadAll(dir_ / "outcome"), nullptr, false);
  }
  zanthera::testsupport::TempDir dir_;
};

TEST_F(RealPolkit, AllowedRunsTheSidecarAsRoot) {
  nlohmann::json o = Run("YES");
  EXPECT_EQ(o.value("status", ""), "ok") << o.dump();
  EXPECT_EQ(o.value("detail", ""), "euid=0 args=network tun --state /home/ztest/.zanthera");
  EXPECT_TRUE(fs::is_empty(dir_ / "run")) << "the private log is gone";
}

TEST_F(RealPolkit, RefusedIsADenial) {
  nlohmann::json o = Run("NO");
  EXPECT_EQ(o.value("status", ""), "denied") << o.dump();
  EXPECT_TRUE(o.value("detail", "").starts_with("Error executing command as another user: Not authorized")) << o.dump();
}

// A deb update goes to dpkg through pkexec: the package database (a copy
// private to the namespace) lists the new version and its file is in place.
TEST_F(RealPolkit, ADebUpdateIsInstalledThroughPkexec) {
  if (core::LookPath("dpkg-deb").empty()) ZA_SKIP_MISSING() << "dpkg-deb is not installed";
  const std::string root = dir_ / "pkg";
  fs::create_directories(root + "/DEBIAN");
  fs::create_directories(root + "/opt/zanthera");
  WriteAll(root + "/DEBIAN/control",
           "Package: zanthera\nVersion: 0.3.0\nArchitecture: all\nMaintainer: Zanthera tests <tests@invalid>\n"
           "Description: update test package\n");
  WriteAll(root + "/opt/zanthera/marker", "zanthera 0.3.0\n");
  auto built = core::RunCombinedOutput(core::Background(),
                                       {.argv = {"dpkg-deb", "--root-owner-group", "--build", root, dir_ / "z.deb"}});
  ASSERT_TRUE(built.has_value()) << built.error().Message();
  ::chmod((dir_ / "z.deb").c_str(), 0644);
  nlohmann::json o = Run("YES", {"--install-update", dir_ / "z.deb"});
  EXPECT_EQ(o.value("status", ""), "ok") << o.dump();
  EXPECT_EQ(ReadAll(dir_ / "query"), "zanthera 0.3.0");
  EXPECT_EQ(ReadAll(dir_ / "marker"), "zanthera 0.3.0\n");
  EXPECT_TRUE(fs::is_empty(dir_ / "run")) << "the private log is gone";
}

TEST_F(RealPolkit, ARefusedDebUpdateIsAFailure) {
  if (core::LookPath("dpkg-deb").empty()) ZA_SKIP_MISSING() << "dpkg-deb is not installed";
  WriteAll(dir_ / "z.deb", "not a package");
  ::chmod((dir_ / "z.deb").c_str(), 0644);
  nlohmann::json o = Run("NO", {"--install-update", dir_ / "z.deb"});
  EXPECT_EQ(o.value("status", ""), "error") << o.dump();
  EXPECT_TRUE(o.value("detail", "").starts_with("Error executing command as another user: Not authorized")) << o.dump();
  EXPECT_NE(ReadAll(dir_ / "query").find("no packages found"), std::string::npos) << ReadAll(dir_ / "query");
}

}  // namespace
}  // namespace zanthera::desktop
