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
constexpr int kPlainPort = 8080;  // the same server without TLS

constexpr const char* kServer = R"(
import http.server, ssl, sys, os
os.chdir(sys.argv[1])
class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *a): pass
httpd = http.server.HTTPServer(('127.0.0.1', int(sys.argv[2])), Quiet)
if sys.argv[3] != '-':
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

  // The site over https on kPort, or over plain http on kPlainPort.
  void StartServer(bool tls = true) {
    pid_t& server = tls ? server_ : plainServer_;
    const int listening = tls ? kPort : kPlainPort;
    server = fork();
    ASSERT_GE(server, 0);
    if (server == 0) {
      const std::string cert = tls ? web_.str() + "/cert.pem" : "-";
      const std::string key = web_.str() + "/key.pem";
      const std::string port = std::to_string(listening);
      execlp("python3", "python3", "-c", kServer, site_.c_str(), port.c_str(), cert.c_str(),
             key.c_str(), nullptr);
      _exit(127);
    }
    for (int i = 0; i < 100; ++i) {  // until it listens
      const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<uint16_t>(listening));
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool up = connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
      close(s);
      if (up) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    FAIL() << "the test's HTTPS server did not start";
  }
  void StopServer() {
    if (plainServer_ > 0) {
      kill(plainServer_, SIGTERM);
      waitpid(plainServer_, nullptr, 0);
      plainServer_ = -1;
    }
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
  static std::string Subscriptions() { return DescribeSubscriptions(); }
  size_t SaidTimes(const std::string& words) const {
    size_t times = 0;
    for (const std::string& m : messages_) times += m.find(words) != std::string::npos ? 1 : 0;
    return times;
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
  pid_t plainServer_ = -1;
  ListDownloadLimits saved_;
};

TEST_F(CategorySourcesTest, ASubscribedListIsFetchedKeptThroughFailuresAndShrinkingAndRemoved) {
  Serve("extra.txt", "# a list\nfirst.example\n0.0.0.0 second.example\nthird.example\n");
  ASSERT_EQ(AddSubscription("extra", Url("extra.txt")), 1);
  // A new category is switched on (adult and doh are on from the first start, without lists).
  EXPECT_EQ(Categories(), "extra on 3 " + Url("extra.txt") + "\nadult on 0 -\ndoh on 0 -");
  EXPECT_EQ(Lookup("www.second.example"), 0);

  const std::string extra = "extra " + Url("extra.txt") + ": ";
  EXPECT_EQ(Subscriptions().rfind(extra + "3 names, fetched 20", 0), 0u) << Subscriptions();

  // A list that shrinks by more than half is not taken; a failing fetch keeps the copy too, and
  // each says so once, in words, with the copy that stays in force.
  Serve("extra.txt", "first.example\n");
  EXPECT_EQ(RefreshSubscriptions(0), 0);
  EXPECT_TRUE(
      Said("extra.txt of the category extra: the list fetched holds 1 name, less than "
           "half of the 3 kept; the copy fetched 20"));
  EXPECT_EQ(Lookup("third.example"), 0);
  std::remove((site_ + "/extra.txt").c_str());
  const std::string notFound = "not fetched: the server answered HTTP 404 (no such file there)";
  for (int again = 0; again < 3; ++again) EXPECT_EQ(RefreshSubscriptions(0), 0);
  EXPECT_EQ(SaidTimes(notFound + "; the copy fetched 20"), 1u);
  EXPECT_EQ(Lookup("third.example"), 0);
  EXPECT_NE(Subscriptions().find("3 names, fetched 20"), std::string::npos);
  EXPECT_NE(Subscriptions().find("; the latest try failed: " + notFound), std::string::npos)
      << Subscriptions();

  // A list that grows is taken; a copy younger than the age asked for is left alone.
  Serve("extra.txt", "first.example\nsecond.example\nthird.example\nfourth.example\n");
  EXPECT_EQ(RefreshSubscriptions(3600), 0);
  EXPECT_EQ(Lookup("fourth.example"), -1);
  EXPECT_EQ(RefreshSubscriptions(0), 1);
  EXPECT_EQ(Lookup("fourth.example"), 0);
  EXPECT_TRUE(Said("extra.txt of the category extra is fetched again"));
  EXPECT_EQ(Subscriptions().find("failed"), std::string::npos) << Subscriptions();

  // A subscription that cannot be fetched yet is kept, to be tried again, and says it never was.
  EXPECT_EQ(AddSubscription("extra", Url("later.txt")), 0);
  EXPECT_TRUE(Said("later.txt of the category extra: " + notFound +
                   "; it was never fetched, so the category has no names from it yet"));
  EXPECT_NE(Subscriptions().find("\nextra " + Url("later.txt") +
                                 ": never fetched; the latest try failed: " + notFound),
            std::string::npos)
      << Subscriptions();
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
      {"extra", "http://127.0.0.1:1/list.txt", 0},    // plain http: nothing answers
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

  EXPECT_TRUE(Said("not fetched: nothing answers at that address; it was never fetched"));

  // Plain http is fetched, with a warning when subscribed.
  StartServer(false);
  const std::string plain = "http://127.0.0.1:" + std::to_string(kPlainPort) + "/list.txt";
  EXPECT_EQ(AddSubscription("plain", plain), 1);
  EXPECT_TRUE(Said("The subscription " + plain +
                   " of the category plain is fetched over plain "
                   "http: anyone on the way can change the list."));
  EXPECT_GE(Lookup("www.listed.example"), 0);
  EXPECT_NE(Subscriptions().find("plain " + plain + ": 1 name, fetched 20"), std::string::npos)
      << Subscriptions();
  EXPECT_NE(Subscriptions().find(" (plain http)"), std::string::npos);
  EXPECT_EQ(RemoveSubscription("plain", plain), 1);

  // A server whose certificate is not trusted is not read.
  DownloadLimits().caFile = "/etc/ssl/certs/ca-certificates.crt";
  EXPECT_EQ(AddSubscription("extra", Url("list.txt")), 0);
  EXPECT_TRUE(Said("certificate")) << (messages_.empty() ? "" : messages_.back());
  EXPECT_EQ(Lookup("listed.example"), -1);
}

}  // namespace
}  // namespace qm::test
