// run.cpp: `quillmesh run`: the control over the netfilter-queue kit, the engine's messages on
// standard error, a live status line on a terminal, a clean stop on SIGINT or SIGTERM.
#include "tools/run.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "engine/capture/nfqueue_kit.h"
#include "engine/control/engine_module.h"
#include "engine/control/quillmesh_ctrl.h"
#include "engine/control/safe_search_resolver.h"
#include "engine/judge/names/name_decision.h"
#include "engine/records/categories.h"
#include "engine/records/category_sources.h"
#include "engine/support/engine_lock.h"
#include "engine/support/messages.h"
#include "engine/support/workspace.h"
#include "remote/protocol/protocol.h"
#include "remote/server/control_server.h"
#include "tools/service_notify.h"

namespace qm {
namespace {

constexpr int kBadArguments = 2;
constexpr int kNoDriver = 1;
constexpr const char* kDefaultStateFolder = "/var/lib/quillmesh";

struct RunOptions {
  std::string stateFolder = kDefaultStateFolder;
  std::string socketPath = kDefaultControlSocket;
  bool gateway = false;
  bool quiet = false;
  bool gso = true;
};

int BadArguments(const char* message) {
  std::fprintf(stderr, "quillmesh run: %s\nusage: %s", message, RunUsage());
  return kBadArguments;
}

// The status line: the kit's packet figures, the engine's from GetStatus.
void PrintStatus(const std::string& status, const NfqueueKitCounters& now,
                 const NfqueueKitCounters& before, double seconds) {
  auto field = [&](const char* name) {
    return static_cast<long long>(std::max<int64_t>(StatusField(status, name), 0));
  };
  const double pps = seconds > 0 ? static_cast<double>(now.packets - before.packets) / seconds : 0;
  std::fprintf(stderr,
               "\r\033[K%.0f packets/s  %lld flows  dropped %llu (domain %lld, content %lld, "
               "p2p %lld flows; %llu queue overflows)  %lld URL log rows",
               pps, field("flows"), static_cast<unsigned long long>(now.dropped),
               field("domain_flows"), field("content_flows"), field("p2p_flows"),
               static_cast<unsigned long long>(now.receiveLosses), field("url_log_rows"));
  std::fflush(stderr);
}

double Seconds() noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

const char* RunUsage() noexcept {
  return "quillmesh run [--workspace DIR] [--socket PATH] [--gateway] [--quiet] [--gso 0|1]\n";
}

int RunFilter(int argc, char** argv) noexcept {
  RunOptions options;
  for (int i = 0; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "--workspace") == 0 && i + 1 < argc) {
      options.stateFolder = argv[++i];
    } else if (std::strcmp(arg, "--socket") == 0 && i + 1 < argc) {
      options.socketPath = argv[++i];
    } else if (std::strcmp(arg, "--gateway") == 0) {
      options.gateway = true;
    } else if (std::strcmp(arg, "--quiet") == 0) {
      options.quiet = true;
    } else if (std::strcmp(arg, "--gso") == 0 && i + 1 < argc &&
               (std::strcmp(argv[i + 1], "0") == 0 || std::strcmp(argv[i + 1], "1") == 0)) {
      options.gso = argv[++i][0] == '1';
    } else {
      return BadArguments((std::string("unknown or incomplete option ") + arg).c_str());
    }
  }
  if (options.stateFolder.empty()) return BadArguments("the workspace folder is empty");
  if (options.socketPath.empty()) return BadArguments("the control socket path is empty");

  // Engine messages go to standard error and, once the control socket serves, to every
  // connected client. The capture thread may raise one while the socket starts or stops.
  static std::atomic<ControlServer*> serving{nullptr};
  SetMessageSink([](const std::string& text) {
    std::fprintf(stderr, "%squillmesh: %s\n", isatty(STDERR_FILENO) ? "\r\033[K" : "",
                 text.c_str());
    if (ControlServer* server = serving.load()) server->PostMessage(text);
  });

  // SIGINT and SIGTERM are taken by sigtimedwait below; every thread started from here on
  // (the capture thread) inherits the blocked mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // The state folder is the service's: only root reads it. Its state files are checked before
  // any queue rule is installed, so a start refused for them never sends traffic to queues.
  if (mkdir(options.stateFolder.c_str(), 0700) != 0 && errno != EEXIST) {
    ShowMessage("cannot create the state folder " + options.stateFolder + ": " +
                std::strerror(errno));
  }
  {
    const EngineGuard guard(EngineLock());
    BuildWorkspace(options.stateFolder);
    if (CheckStateFiles() != 1) {
      ShowMessage("the filter did not start: the state in " + options.stateFolder +
                  "/temp was refused");
      return kNoDriver;
    }
  }

  NfqueueKitOptions kitOptions;
  kitOptions.gateway = options.gateway;
  kitOptions.gso = options.gso;
  NfqueueKit kit(kitOptions);
  const int opened = kit.Open();
  if (opened != kKitOpened) {
    const char* why = opened == kKitNoRuleTool ? "iptables is not installed"
                      : opened == kKitNoChains ? "the iptables chains could not be created"
                                               : "the netfilter queue cannot be bound "
                                                 "(it needs root or CAP_NET_ADMIN)";
    ShowMessage(std::string("Driver not installed on this system or failed to load: ") + why);
    return kNoDriver;
  }
  {
    CQuillmeshCtrl control(kit);
    control.Initialize(options.stateFolder, 0);
    if (!control.Initialized()) {
      // The start-up said why (a state file that is not a regular file, a folder others may
      // write): nothing is filtered with state that cannot be trusted.
      ShowMessage("the filter did not start: the state in " + options.stateFolder +
                  "/temp was refused");
      return kNoDriver;
    }
    // The shipped category lists and the name score: protected from the first start.
    if (StartNameDecision(ShippedListsFolder()) < 0) {
      ShowMessage("the category lists " + ShippedListsFolder() + " cannot be read");
    }
    StartSubscriptionRefresh();  // subscribed lists fetched again once a day
    StartSafeSearchResolver();   // the search engines' safe hosts, for the DNS guard
    ControlServerOptions serverOptions;
    serverOptions.engineVersion = EngineVersion();
    ControlServer server(control, serverOptions);
    if (server.Start(options.socketPath) == 1) {
      serving.store(&server);
    } else {
      // Filtering goes on with the stored settings and lists; only the administration is gone.
      ShowMessage("the control socket " + options.socketPath + " cannot be served (" +
                  std::strerror(errno) +
                  "); quillmesh ctl and the panel cannot reach this "
                  "service");
    }

    const bool terminal = isatty(STDERR_FILENO) != 0 && !options.quiet;
    if (!options.quiet) {
      std::fprintf(stderr, "quillmesh: filtering%s, state in %s/temp%s\n",
                   options.gateway ? " (gateway: forwarded traffic too)" : "",
                   options.stateFolder.c_str(), kit.Ipv6Ready() ? "" : " (IPv4 only)");
      if (serving.load() != nullptr) {
        std::fprintf(stderr, "quillmesh: control socket %s (quillmesh ctl, quillmesh-panel)\n",
                     options.socketPath.c_str());
      }
    }
    NotifyReady();
    NfqueueKitCounters before = kit.Counters();
    double beforeAt = Seconds();
    int64_t roundsBefore = -1;
    const timespec tick{1, 0};
    for (;;) {
      const int signal = sigtimedwait(&stopSignals, nullptr, &tick);
      if (signal == SIGINT || signal == SIGTERM) break;
      // The service manager's watchdog is fed only while the capture loop comes round.
      const std::string status = control.GetStatus();
      const int64_t rounds = StatusField(status, "capture_rounds");
      if (rounds != roundsBefore) NotifyAlive();
      roundsBefore = rounds;
      if (!terminal) continue;
      const NfqueueKitCounters now = kit.Counters();
      const double nowAt = Seconds();
      PrintStatus(status, now, before, nowAt - beforeAt);
      before = now;
      beforeAt = nowAt;
    }
    if (terminal) std::fputc('\n', stderr);
    NotifyStopping();
    StopSubscriptionRefresh();
    StopSafeSearchResolver();
    serving.store(nullptr);
    server.Stop();
  }  // the control stops interception and joins the capture thread
  const NfqueueKitCounters total = kit.Counters();
  kit.Close();
  if (!options.quiet) {
    std::fprintf(stderr,
                 "quillmesh: stopped after %llu packets (%llu dropped, %llu verdict "
                 "messages, %llu queue overflows)\n",
                 static_cast<unsigned long long>(total.packets),
                 static_cast<unsigned long long>(total.dropped),
                 static_cast<unsigned long long>(total.verdictBatches),
                 static_cast<unsigned long long>(total.receiveLosses));
  }
  return 0;
}

}  // namespace qm
