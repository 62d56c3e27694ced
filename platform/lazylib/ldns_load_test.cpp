// The loader against the installed libldns: the process maps it only at the
// first ldns call, a message built through it survives the wire both ways,
// and a library that is missing or is not libldns is refused.

#include "platform/lazylib/ldns_load.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <ldns/ldns.h>

#include "platform/lazylib/mapped_test.h"
#include "testing/gtest_main/skip.h"

namespace zanthera::lazylib {
namespace {

// First in this file, so no earlier test of the process has loaded it.
TEST(LdnsLoad, MapsLibldnsAtTheFirstCall) {
  if (LibraryMapped("/libldns.so")) ZA_SKIP_MACHINE() << "libldns was loaded by an earlier test of this process";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (LibraryMapped("/libldns.so")) ::_exit(1);
    if (ldns_get_rr_type_by_name("AAAA") != LDNS_RR_TYPE_AAAA) ::_exit(2);
    ::_exit(LibraryMapped("/libldns.so") ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: mapped before any call, 2: the call failed, 3: not mapped after it";
}

TEST(LdnsLoad, RefusesWhatIsNotLibldns) {
  EXPECT_EQ(ProbeLdns(kLdnsLibrary), "");
  EXPECT_EQ(LdnsLoadError(), "");
  const std::string missing = ProbeLdns("libzanthera-absent.so.0");
  EXPECT_NE(missing.find("libzanthera-absent.so.0"), std::string::npos) << missing;
  EXPECT_EQ(ProbeLdns("libz.so.1"), "libldns has no ldns_dname_new_frm_str");
}

TEST(LdnsLoad, ForwardsAMessageBothWays) {
  ldns_rdf* name = ldns_dname_new_frm_str("example.test.");
  ASSERT_NE(name, nullptr);
  ldns_pkt* query = ldns_pkt_query_new(name, LDNS_RR_TYPE_AAAA, LDNS_RR_CLASS_IN, LDNS_RD);
  ASSERT_NE(query, nullptr);
  ldns_pkt_set_id(query, 4242);
  ldns_pkt_set_edns_udp_size(query, 1232);

  uint8_t* wire = nullptr;
  size_t size = 0;
  ASSERT_EQ(ldns_pkt2wire(&wire, query, &size), LDNS_STATUS_OK);
  ldns_pkt_free(query);
  ldns_pkt* back = nullptr;
  const ldns_status parsed = ldns_wire2pkt(&back, wire, size);
  std::free(wire);
  ASSERT_EQ(parsed, LDNS_STATUS_OK) << ldns_get_errorstr_by_id(parsed);

  EXPECT_EQ(ldns_pkt_id(back), 4242);
  EXPECT_TRUE(ldns_pkt_rd(back));
  EXPECT_FALSE(ldns_pkt_qr(back));
  EXPECT_EQ(ldns_pkt_edns_udp_size(back), 1232);
  ldns_rr_list* question = ldns_pkt_question(back);
  ASSERT_EQ(ldns_rr_list_rr_count(question), 1u);
  const ldns_rr* q = ldns_rr_list_rr(question, 0);
  EXPECT_EQ(ldns_rr_get_type(q), LDNS_RR_TYPE_AAAA);
  char* owner = ldns_rdf2str(ldns_rr_owner(q));
  ASSERT_NE(owner, nullptr);
  EXPECT_STREQ(owner, "example.test.");
  std::free(owner);
  ldns_pkt_free(back);

  EXPECT_STREQ(ldns_get_errorstr_by_id(LDNS_STATUS_OK), "All OK");
}

}  // namespace
}  // namespace zanthera::lazylib
