// category_sources_test.cpp: subscribed category lists fetched from a local HTTPS server (in a
// network namespace of the test's own) and from local files: a good list, a failing fetch, a list
// that shrinks, refused sources, removal and a restart that reads the kept copies.
#include "engine/records/category_sources.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "engine/records/categories.h"
#include "engine/records/list_download.h"
#include "tests/records/records_fixture.h"

namespace qm::test {
namespace {

constexpr int kPort = 8443;

constexpr const char* kServer = R"(
import http.server, ssl, sys, os
os.chdir(sys.argv[1])
class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *a): pass
httpd = http.server.HTTPServer(('127.0.0.1', int(sys.argv[2])), Quiet)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[3], sys.argv[4])
httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True)
httpd.serve_forever()
)";

class CategorySourcesTest : public RecordsTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespaces here";
    ASSERT_EQ(std::system("ip link set lo up"), 0);
    RecordsTest::SetUp();
    CategorySourcesStartState();
    CategoriesStartState();
    site_ = web_.str() + "/site";
    ASSERT_EQ(std::system(("mkdir -p " + site_ + " && cd " + web_.str() +
                           " && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out "
                           "cert.pem -days 2 -subj /CN=127.0.0.1 -addext "
                           "subjectAltName=IP:127.0.0.1 >/dev/null 2>&1")
                              .c_str()),
              0);
    saved_ = DownloadLimits();
    DownloadLimits().caFile = web_.str() + "/cert.pem";
    DownloadLimits().seconds = 10;
    DownloadLimits().connectSeconds = 5;
    StartServer();
    ASSERT_EQ(StartCategorySources(""), -1);  // no shipped lists: only what is subscribed
  }
  void TearDown() override {
    StopServer();
    DownloadLimits() = saved_;
    CategorySourcesStartState();
    CategoriesStartState();
    RecordsTest::TearDown();
  }

  void StartServer() {
    server_ = fork();
    ASSERT_GE(server_, 0);
    if (server_ == 0) {
      const std::string cert = web_.str() + "/cert.pem", key = web_.str() + "/key.pem";
      const std::string port = std::to_string(kPort);
      execlp("python3", "python3", "-c", kServer, site_.c_str(), port.c_str(), cert.c_str(),
             key.c_str(), nullptr);
      _exit(127);
    }
    for (int i = 0; i < 100; ++i) {  // until it listens
      const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(kPort);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool up = connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
      close(s);
      if (up) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    FAIL() << "the test's HTTPS server did not start";
  }
  void StopServer() {
    if (server_ <= 0) return;
    kill(server_, SIGTERM);
    waitpid(server_, nullptr, 0);
    server_ = -1;
  }
  void Serve(const std::string& file, const std::string& text) {
    std::ofstream(site_ + "/" + file, std::ios::binary) << text;
  }
  static std::string Url(const std::string& file) {
    return "https://127.0.0.1:" + std::to_string(kPort) + "/" + file;
  }
  static int Lookup(const char* name) {
    const EngineGuard guard(EngineLock());
    return LookupCategory(name, static_cast<int>(std::strlen(name)));
  }
  static std::string Categories() {
    const EngineGuard guard(EngineLock());
    return DescribeCategories();
  }
  bool Said(const std::string& words) const {
    for (const std::string& m : messages_) {
      if (m.find(words) != std::string::npos) return true;
    }
    return false;
  }

  TempDir web_;
  std::string site_;
  pid_t server_ = -1;
  ListDownloadLimits saved_;
};

TEST_F(CategorySourcesTest, ASubscribedListIsFetchedKeptThroughFailuresAndShrinkingAndRemoved) {
  Serve("extra.txt", "# a list\nfirst.example\n0.0.0.0 second.example\nthird.example\n");
  ASSERT_EQ(AddSubscription("extra", Url("extra.txt")), 1);
  // A new category is switched on (adult and doh are on from the first start, without lists).
  EXPECT_EQ(Categories(), "extra on 3 " + Url("extra.txt") + "\nadult on 0 -\ndoh on 0 -");
  EXPECT_EQ(Lookup("www.second.example"), 0);

  // A list that shrinks by more than half is not taken; a failing fetch keeps the copy too.
  Serve("extra.txt", "first.example\n");
  EXPECT_EQ(RefreshSubscriptions(0), 0);
  EXPECT_TRUE(Said("now lists 1 names instead of 3"));
  EXPECT_EQ(Lookup("third.example"), 0);
  std::remove((site_ + "/extra.txt").c_str());
  EXPECT_EQ(RefreshSubscriptions(0), 0);
  EXPECT_TRUE(Said("could not be fetched"));
  EXPECT_EQ(Lookup("third.example"), 0);

  // A list that grows is taken; a copy younger than the age asked for is left alone.
  Serve("extra.txt", "first.example\nsecond.example\nthird.example\nfourth.example\n");
  EXPECT_EQ(RefreshSubscriptions(3600), 0);
  EXPECT_EQ(Lookup("fourth.example"), -1);
  EXPECT_EQ(RefreshSubscriptions(0), 1);
  EXPECT_EQ(Lookup("fourth.example"), 0);

  // A subscription that cannot be fetched yet is kept, to be tried again.
  EXPECT_EQ(AddSubscription("extra", Url("later.txt")), 0);
  Serve("later.txt", "fifth.example\n");
  EXPECT_EQ(RefreshSubscriptions(3600), 1);  // it had no copy
  EXPECT_EQ(Lookup("fifth.example"), 0);

  // After a restart the kept copies are read without a fetch (the server is gone).
  StopServer();
  CategorySourcesStartState();
  CategoriesStartState();
  ASSERT_EQ(StartCategorySources(""), -1);
  EXPECT_EQ(Lookup("fourth.example"), 0);
  EXPECT_EQ(Lookup("fifth.example"), 0);

  EXPECT_EQ(RemoveSubscription("extra", Url("extra.txt")), 1);
  EXPECT_EQ(RemoveSubscription("extra", Url("extra.txt")), -1);
  EXPECT_EQ(Lookup("fourth.example"), -1);
  EXPECT_EQ(Lookup("fifth.example"), 0);
}

TEST_F(CategorySourcesTest, SourcesAreRefusedWhenTheyCannotBeTrusted) {
  Serve("list.txt", "listed.example\n");
  const std::string readable = web_.str() + "/readable.txt";
  const std::string secret = web_.str() + "/secret.txt";
  std::ofstream(readable) << "local.example\n";
  std::ofstream(secret) << "secret.example\n";
  chmod(readable.c_str(), 0644);
  chmod(secret.c_str(), 0600);
  ASSERT_EQ(symlink(readable.c_str(), (web_.str() + "/link.txt").c_str()), 0);

  const struct {
    const char* category;
    std::string source;
    int result;
  } cases[] = {
      {"local", readable, 1},
      {"local", readable, -1},                        // already subscribed
      {"Bad Name", Url("list.txt"), -1},              // not a category name
      {"extra", "http://127.0.0.1/list.txt", -1},     // not https
      {"extra", "ftp://127.0.0.1/list.txt", -1},      //
      {"extra", "list.txt", -1},                      // not an absolute path
      {"extra", Url("list.txt") + " x", -1},          // a blank inside
      {"secret", secret, 0},                          // not readable by every user
      {"secret", web_.str() + "/link.txt", 0},        // a symbolic link
      {"secret", "https://127.0.0.1:1/list.txt", 0},  // nothing answers
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(AddSubscription(c.category, c.source), c.result);
  }
  EXPECT_EQ(Lookup("www.local.example"), 0);
  EXPECT_EQ(Lookup("secret.example"), -1);

  // A server whose certificate is not trusted is not read.
  DownloadLimits().caFile = "/etc/ssl/certs/ca-certificates.crt";
  EXPECT_EQ(AddSubscription("extra", Url("list.txt")), 0);
  EXPECT_TRUE(Said("certificate")) << (messages_.empty() ? "" : messages_.back());
  EXPECT_EQ(Lookup("listed.example"), -1);
}

}  // namespace
}  // namespace qm::test
