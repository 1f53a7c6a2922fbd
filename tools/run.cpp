// run.cpp: `quillmesh run`: the control over the netfilter-queue source, the engine's messages on
// standard error, a live status line on a terminal, a clean stop on SIGINT or SIGTERM.
#include "tools/run.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "engine/control/engine_module.h"
#include "engine/control/engine_startup.h"
#include "engine/control/quillmesh_ctrl.h"
#include "engine/source/netfilter_source.h"
#include "engine/support/messages.h"
#include "remote/server/control_server.h"
#include "tools/command_line.h"
#include "tools/service_notify.h"

namespace qm {
namespace {

constexpr int kNoStart = 1;

// The status line: the source's packet figures, the engine's from GetStatus.
void PrintStatus(const std::string& status, const NetfilterSourceCounters& now,
                 const NetfilterSourceCounters& before, double seconds) {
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

CLI::App* AddRunCommand(CLI::App& host, RunOptions* options) {
  CLI::App* command = AddCommand(host, "run", RunUsage());
  AddTextOption(*command, "--workspace", &options->stateFolder, "a folder");
  AddTextOption(*command, "--socket", &options->socketPath, "a path");
  command->add_flag("--gateway", options->gateway);
  command->add_flag("--quiet", options->quiet);
  AddNumberOption(*command, "--gso", &options->gso, 0, 1, "0 or 1");
  command->callback([command] { RefuseExtras(*command, "run takes no arguments"); });
  return command;
}

int RunService(const RunOptions& options) noexcept {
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

  NetfilterSourceOptions sourceOptions;
  sourceOptions.gateway = options.gateway;
  sourceOptions.gso = options.gso == 1;
  NetfilterSource source(sourceOptions);
  // The state folder is the service's: only root reads it. Without a usable folder the service
  // filters on with its built-in settings, after saying so; a state file that cannot be trusted,
  // or queues that cannot be had, end the start.
  EngineStartOptions start;
  start.workspace = options.stateFolder;
  start.queues = &source;
  start.categories = CategoryStart::kStored;  // protected from the first start
  start.refreshSubscriptions = true;
  start.resolveSafeSearch = true;
  start.partialStartAllowed = true;
  {
    CQuillmeshCtrl control(source);
    std::string error;
    if (const int started = StartEngine(control, start, &error); started != kEngineStarted) {
      ShowMessage(started == kEngineNoQueues ? error : "the filter did not start: " + error);
      StopEngine(start);
      return kNoStart;
    }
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
                   options.stateFolder.c_str(), source.Ipv6Ready() ? "" : " (IPv4 only)");
      if (serving.load() != nullptr) {
        std::fprintf(stderr, "quillmesh: control socket %s (quillmesh ctl, quillmesh-panel)\n",
                     options.socketPath.c_str());
      }
    }
    NotifyReady();
    NetfilterSourceCounters before = source.Counters();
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
      const NetfilterSourceCounters now = source.Counters();
      const double nowAt = Seconds();
      PrintStatus(status, now, before, nowAt - beforeAt);
      before = now;
      beforeAt = nowAt;
    }
    if (terminal) std::fputc('\n', stderr);
    NotifyStopping();
    StopEngine(start);
    serving.store(nullptr);
    server.Stop();
  }  // the control stops interception and joins the capture thread
  const NetfilterSourceCounters total = source.Counters();
  source.Close();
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
