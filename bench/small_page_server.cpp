// small_page_server.cpp: the page server of scripts/bench_net.sh: one small fixed page for
// every request on port 8080, keep-alive, one epoll loop per thread (SO_REUSEPORT), so that the
// server is not what limits the requests per second.
// usage: small_page_server [threads]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

const char kPage[] =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 46\r\n\r\n"
    "<html><body>garden river stone</body></html>\n\n";

void Serve() {
  const int listener = socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK, 0);
  const int one = 1, zero = 0;
  setsockopt(listener, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_port = htons(8080);
  if (bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
      listen(listener, 1024) != 0) {
    std::perror("small_page_server");
    std::exit(1);
  }
  const int poller = epoll_create1(0);
  epoll_event interest{};
  interest.events = EPOLLIN;
  interest.data.fd = listener;
  epoll_ctl(poller, EPOLL_CTL_ADD, listener, &interest);
  epoll_event ready[256];
  char request[8192];
  for (;;) {
    const int n = epoll_wait(poller, ready, 256, -1);
    for (int i = 0; i < n; ++i) {
      const int fd = ready[i].data.fd;
      if (fd == listener) {
        int client;
        while ((client = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK)) >= 0) {
          setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          epoll_event c{};
          c.events = EPOLLIN;
          c.data.fd = client;
          epoll_ctl(poller, EPOLL_CTL_ADD, client, &c);
        }
        continue;
      }
      const ssize_t got = read(fd, request, sizeof request);
      if (got <= 0) {
        close(fd);
        continue;
      }
      // One page per request head in what arrived (wrk sends whole requests).
      int heads = 0;
      for (ssize_t k = 3; k < got; ++k) {
        if (std::memcmp(request + k - 3, "\r\n\r\n", 4) == 0) ++heads;
      }
      for (int h = 0; h < heads; ++h) {
        if (write(fd, kPage, sizeof kPage - 1) < 0) break;
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 2;
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back(Serve);
  Serve();
}
