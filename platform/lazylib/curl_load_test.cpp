// The loader against the installed libcurl: the process maps it only at the
// first curl call, every kind of option and answer passes through
// unchanged (a file: transfer needs no server), and a library that is
// missing or is not libcurl is refused with the reason.

#include "platform/lazylib/curl_load.h"

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "testing/gtest_main/skip.h"

namespace zanthera::lazylib {
namespace {

// Searches this process's memory map, a Linux interface, for a mapped file whose name starts with
// libcurl.so; longer names with a version match too. If the map cannot be opened the answer is
// false.
bool Mapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("/libcurl.so") != std::string::npos) return true;
  }
  return false;
}

// First in this file, so no earlier test of the process has loaded libcurl.
TEST(CurlLoad, MapsLibcurlAtTheFirstCall) {
  if (Mapped()) ZA_SKIP_MACHINE() << "libcurl was loaded by an earlier test of this process";
  // The load happens in a child, so the parent stays without libcurl. The child reports through
  // its exit code and leaves with _exit, which skips exit handlers and does not flush output
  // buffers copied from the parent.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (Mapped()) ::_exit(1);
    CURLU* url = curl_url();
    if (url == nullptr) ::_exit(2);
    curl_url_cleanup(url);
    ::_exit(Mapped() ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit code has meaning only after a normal exit, so a child killed by a signal fails here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: mapped before any call, 2: curl_url failed, 3: not mapped after it";
}

TEST(CurlLoad, RefusesWhatIsNotLibcurl) {
  EXPECT_EQ(ProbeCurl(kCurlLibrary), "");
  EXPECT_EQ(CurlLoadError(), "");
  const std::string missing = ProbeCurl("libzanthera-absent.so.0");
  EXPECT_NE(missing.find("libzanthera-absent.so.0"), std::string::npos) << missing;
  // zlib opens without trouble but lacks the functions, so this reaches the lookup failure, while
  // the absent name above fails at opening.
  EXPECT_EQ(ProbeCurl("libz.so.1"), "libcurl has no curl_global_init");
}

// libcurl may deliver the body in several pieces without a terminating zero, hence the append with
// a length. Returning any other count than the one received would abort the transfer.
size_t Collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Long, pointer, function, offset and blob options, and a pointer answer.
TEST(CurlLoad, ForwardsEveryKindOfOptionAndAnswer) {
  ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
  char path[] = "/tmp/za-curlload-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "hello, world", 12), 12);
  ::close(fd);

  CURLU* url = curl_url();
  ASSERT_NE(url, nullptr);
  ASSERT_EQ(curl_url_set(url, CURLUPART_SCHEME, "file", 0), CURLUE_OK);
  ASSERT_EQ(curl_url_set(url, CURLUPART_PATH, path, 0), CURLUE_OK);
  char* text = nullptr;
  ASSERT_EQ(curl_url_get(url, CURLUPART_URL, &text, 0), CURLUE_OK);
  // The text is allocated by libcurl, so it is copied and then released with curl_free.
  const std::string file_url = text;
  curl_free(text);
  EXPECT_EQ(file_url, std::string("file://") + path);
  // A file URL has no port, and flags of 0 do not ask for a default one.
  EXPECT_EQ(curl_url_get(url, CURLUPART_PORT, &text, 0), CURLUE_NO_PORT);
  EXPECT_NE(std::string(curl_url_strerror(CURLUE_NO_PORT)).find("port"), std::string::npos);
  curl_url_cleanup(url);

  CURL* easy = curl_easy_init();
  ASSERT_NE(easy, nullptr);
  std::string body;
  // The options from here to the blob take each branch of SetOpt at least once.
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_URL, file_url.c_str()), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Collect), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body), CURLE_OK);
  // Skips the 7 bytes of "hello, ", leaving "world": the 5 bytes checked below as body and
  // download size.
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(7)), CURLE_OK);
  char pem[] = "not a certificate";
  curl_blob blob{pem, sizeof pem - 1, CURL_BLOB_COPY};
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob), CURLE_OK);
  // 9999 is still below the pointer range, so it is forwarded as a long, and the refusal comes
  // from libcurl itself.
  EXPECT_EQ(curl_easy_setopt(easy, static_cast<CURLoption>(CURLOPTTYPE_LONG + 9999), 1L), CURLE_UNKNOWN_OPTION);

  curl_slist* list = curl_slist_append(nullptr, "X-Ignored: yes");
  ASSERT_NE(list, nullptr);
  curl_slist_free_all(list);

  CURLM* multi = curl_multi_init();
  ASSERT_NE(multi, nullptr);
  ASSERT_EQ(curl_multi_add_handle(multi, easy), CURLM_OK);
  // Starts at 1 so that the loop is entered; the round limit ends a transfer that never finishes.
  int running = 1;
  for (int round = 0; running > 0 && round < 1000; ++round) {
    ASSERT_EQ(curl_multi_perform(multi, &running), CURLM_OK);
    if (running > 0) {
      ASSERT_EQ(curl_multi_poll(multi, nullptr, 0, 100, nullptr), CURLM_OK);
    }
  }
  int queued = 0;
  // The message belongs to libcurl and does not outlive curl_multi_remove_handle, so it is read
  // before the handle is removed.
  CURLMsg* msg = curl_multi_info_read(multi, &queued);
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(msg->msg, CURLMSG_DONE);
  EXPECT_EQ(msg->data.result, CURLE_OK) << curl_easy_strerror(msg->data.result);
  EXPECT_EQ(body, "world");
  curl_off_t got = -1;
  EXPECT_EQ(curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &got), CURLE_OK);
  EXPECT_EQ(got, 5);
  EXPECT_EQ(curl_multi_wakeup(multi), CURLM_OK);
  // Order matters: the easy handle leaves the multi handle before either is cleaned up.
  EXPECT_EQ(curl_multi_remove_handle(multi, easy), CURLM_OK);
  EXPECT_NE(std::string(curl_multi_strerror(CURLM_BAD_HANDLE)).find("multi handle"), std::string::npos);
  EXPECT_EQ(curl_multi_cleanup(multi), CURLM_OK);
  curl_easy_reset(easy);
  EXPECT_STREQ(curl_easy_strerror(CURLE_OK), "No error");
  curl_easy_cleanup(easy);
  ::unlink(path);
}

}  // namespace
}  // namespace zanthera::lazylib
