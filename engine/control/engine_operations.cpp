// engine_operations.cpp: each row of the operations table bound to the engine function that
// does its work. Most rows bind the function directly (its parameters take the row's values:
// text as const char* or std::string, I2 and I4 as numbers); the others say what more they do
// (events, a file argument handed over as a descriptor).
#include "engine/control/engine_operations.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "engine/control/descriptor_operations.h"
#include "engine/control/engine_startup.h"
#include "engine/control/engine_status.h"
#include "engine/judge/names/name_decision.h"
#include "engine/records/categories.h"
#include "engine/records/category_sources.h"
#include "engine/records/dns_switches.h"
#include "engine/records/domain_import.h"
#include "engine/records/domain_list.h"
#include "engine/records/domain_pages.h"
#include "engine/records/log_reports.h"
#include "engine/records/settings_store.h"
#include "engine/records/statistics.h"
#include "engine/records/url_log.h"
#include "engine/verdict/block_notice.h"

namespace qm {
namespace {

template <typename P>
P Argument(const DispatchValue& value) noexcept {
  if constexpr (std::is_same_v<P, const char*>) {
    return value.text.c_str();
  } else if constexpr (std::is_same_v<P, const std::string&> ||
                       std::is_same_v<P, std::string_view>) {
    return value.text;
  } else {
    static_assert(std::is_integral_v<P>, "an engine parameter the table cannot give");
    return static_cast<P>(value.number);
  }
}

template <typename R>
DispatchValue Result(R&& result) noexcept {
  if constexpr (std::is_same_v<std::decay_t<R>, std::string>) {
    return DispatchValue{ValueType::kText, 0, std::move(result)};
  } else {
    return DispatchValue{ValueType::kI4, static_cast<int32_t>(result), {}};
  }
}

// The invoker that calls the engine function F with the call's arguments in order.
template <auto F>
struct Bound;
template <typename R, typename... P, R (*F)(P...) noexcept>
struct Bound<F> {
  static DispatchValue Invoke(const OperationCall& call) noexcept {
    return Apply(call, std::index_sequence_for<P...>{});
  }
  template <size_t... I>
  static DispatchValue Apply(const OperationCall& call, std::index_sequence<I...>) noexcept {
    if constexpr (std::is_void_v<R>) {
      F(Argument<P>(call.args[I])...);
      return {};
    } else {
      return Result(F(Argument<P>(call.args[I])...));
    }
  }
};
template <auto F>
constexpr Invoker Bind = &Bound<F>::Invoke;

const char* Text(const OperationCall& call, int i) noexcept {
  return call.args[static_cast<size_t>(i)].text.c_str();
}
int16_t Number(const OperationCall& call, int i) noexcept {
  return static_cast<int16_t>(call.args[static_cast<size_t>(i)].number);
}
DispatchValue Number(int result) noexcept { return {ValueType::kI4, result, {}}; }

// A report's rows written to the path or to the descriptor.
template <int (*ToPath)(const char*, const char*, const char*, const char*, int) noexcept,
          int (*ToDescriptor)(int, const std::string&, const std::string&, const std::string&,
                              int16_t) noexcept>
DispatchValue Report(const OperationCall& c) noexcept {
  if (c.descriptor >= 0) {
    return Number(
        ToDescriptor(c.descriptor, c.args[1].text, c.args[2].text, c.args[3].text, Number(c, 4)));
  }
  return Number(ToPath(Text(c, 0), Text(c, 1), Text(c, 2), Text(c, 3), Number(c, 4)));
}

// OneDomain2 for each reported name, with the lock held; a handler may call operations (the
// lock is re-entrant).
DispatchValue ReportDomains(const OperationCall& c) noexcept {
  QuillmeshEvents* sink = c.events;
  const DomainReport report = [sink](const char* name, int action) {
    if (sink == nullptr) return;
    try {
      sink->OneDomain2(std::string(name), static_cast<int16_t>(action));
    } catch (...) {  // a handler's failure ends nothing but its own event
    }
  };
  return Number(getDomainList(report));
}

// An import's progress as UpdateDomainCount2 events to `sink` (none without one).
DomainCountReport CountsTo(QuillmeshEvents* sink) {
  return [sink](int action, int32_t count) {
    if (sink == nullptr) return;
    try {
      sink->UpdateDomainCount2(static_cast<int16_t>(action), count);
    } catch (...) {
    }
  };
}

// LoadDomainsFromFile2 and LoadDomainsFromFile3 (their rows narrow the number of names added
// or keep it whole). The import takes the lock around each of its steps, so the capture thread
// analyses frames between the lines; UpdateDomainCount2 is fired every 16th line without the lock.
DispatchValue ImportDomains(const OperationCall& c) noexcept {
  const DomainCountReport progress = CountsTo(c.events);
  if (c.descriptor >= 0) {
    return Number(LoadDomainsFromDescriptor(c.descriptor, Number(c, 1), progress));
  }
  return Number(LoadDomainsFromFile2(Text(c, 0), Number(c, 1), progress));
}

// AddDomainEntry: the outcome's state, the entry stored and the words.
DispatchValue AddDomainEntry(const OperationCall& c) noexcept {
  try {
    const int action = Number(c, 1);
    const ListEntryOutcome outcome = AddListEntry(c.args[0].text, action);
    const char* state = outcome.result == kListEntryAdded         ? "added"
                        : outcome.result == kListEntryOnThisList  ? "already"
                        : outcome.result == kListEntryOnOtherList ? "other-list"
                        : outcome.result == kListEntryNotWritten  ? "not-written"
                                                                  : "refused";
    std::string text = std::string(state) + "\t" + outcome.stored + "\t" +
                       DescribeListEntryOutcome(outcome, action, c.args[0].text);
    return DispatchValue{ValueType::kText, 0, std::move(text)};
  } catch (...) {
    return DispatchValue{ValueType::kText, 0, "not-written\t\tnot added: out of memory"};
  }
}

// ImportDomainEntries: the import of LoadDomainsFromFile2, its tally in the answer.
DispatchValue ImportDomainEntries(const OperationCall& c) noexcept {
  const DomainCountReport progress = CountsTo(c.events);
  try {
    ImportTally tally;
    const int type = Number(c, 1);
    const int added =
        c.descriptor >= 0
            ? LoadDomainsFromDescriptor(c.descriptor, static_cast<int16_t>(type), progress, &tally)
            : LoadDomainsFromFile2(Text(c, 0), type, progress, &tally);
    std::string text;
    if (added == -1 || added == -2) {
      text = "failed: the file cannot be read";
    } else if (added < 0) {
      text = "failed: the list file could not be written; the list is as it was";
    } else if (type != 0 && type != 1) {
      text = "failed: the list is 0 (allow) or 1 (block)";
    } else {
      text = "added=" + std::to_string(tally.added) +
             " already=" + std::to_string(tally.alreadyThere) +
             " refused=" + std::to_string(tally.refused);
      for (const std::string& reason : tally.reasons) text += "\n" + reason;
    }
    return DispatchValue{ValueType::kText, 0, std::move(text)};
  } catch (...) {
    return DispatchValue{ValueType::kText, 0, "failed: out of memory"};
  }
}

DispatchValue ExportDomains(const OperationCall& c) noexcept {
  if (c.descriptor >= 0) return Number(SaveDomainFileToDescriptor(c.descriptor, Number(c, 1)));
  return Number(SaveDomainFile(Text(c, 0), Number(c, 1)));
}

// GenLogHTML's page made in memory and answered as text after its result's line. The report
// takes the lock where it needs it, as it does for a descriptor.
DispatchValue LogPageText(const OperationCall& c) noexcept {
  const int fd = ::memfd_create("log-page", MFD_CLOEXEC);
  if (fd < 0) return DispatchValue{ValueType::kText, 0, "-2\n"};
  const int made =
      GenLogHTMLToDescriptor(fd, c.args[0].text, c.args[1].text, c.args[2].text, Number(c, 3));
  try {
    std::string text = std::to_string(made) + "\n";
    const off_t size = ::lseek(fd, 0, SEEK_END);
    if (size > 0 && ::lseek(fd, 0, SEEK_SET) == 0) {
      const size_t head = text.size();
      text.resize(head + static_cast<size_t>(size));
      size_t got = 0;
      while (got < static_cast<size_t>(size)) {
        const ssize_t n = ::read(fd, text.data() + head + got, static_cast<size_t>(size) - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      text.resize(head + got);
    }
    ::close(fd);
    return DispatchValue{ValueType::kText, 0, std::move(text)};
  } catch (...) {
    ::close(fd);
    return DispatchValue{ValueType::kText, 0, "-2\n"};
  }
}

struct EngineOperation {
  OperationId id;
  Invoker invoke;
};

// In the table's order.
constexpr std::array<EngineOperation, kOperations.size()> kEngineOperations = {{
    {OperationId::kAuthenticate, Bind<&Authenticate>},
    // The text whole, so a NUL inside a password is refused rather than cut there.
    {OperationId::kChangePassword,
     Bind<static_cast<int (*)(std::string_view, std::string_view) noexcept>(&ChangePassword)>},
    {OperationId::kChangeSettings, Bind<&ChangeSettings>},
    {OperationId::kGetFilterStrength, Bind<&GetFilterStrength>},
    {OperationId::kGetLog, Bind<&GetLog>},
    {OperationId::kGetP2PFlag, Bind<&GetP2PFlag>},
    {OperationId::kInitialize, Bind<&Initialize>},
    {OperationId::kGenLogHTML, Report<&GenLogHTML, &GenLogHTMLToDescriptor>},
    {OperationId::kGenLogCSV, Report<&GenLogCSV, &GenLogCSVToDescriptor>},
    {OperationId::kAddDomain, Bind<&addDomain>},
    {OperationId::kGetDomainList, ReportDomains},
    {OperationId::kClearDomainList, Bind<&ClearDomainList>},
    {OperationId::kLoadDomainsFromFile, Bind<&loadDomainsFromFile>},
    {OperationId::kLoadDomainsFromFile2, ImportDomains},
    {OperationId::kSaveDomainFile, ExportDomains},
    {OperationId::kClearDomainList2, Bind<&ClearDomainList2>},
    {OperationId::kGetDefaultAction, Bind<&getDefaultAction>},
    {OperationId::kSetDefaultAction, Bind<&setDefaultAction>},
    {OperationId::kGetDomainListCount, Bind<&getDomainListCount>},
    {OperationId::kGetDomainListCount2, Bind<&getDomainListCount2>},
    {OperationId::kDeleteDomain, Bind<&DeleteDomain>},
    {OperationId::kGetStatus, Bind<&GetStatus>},
    {OperationId::kGetCategories, Bind<&DescribeCategories>},
    {OperationId::kSetCategory, Bind<&SetCategory>},
    {OperationId::kWhyName, Bind<&ExplainName>},
    {OperationId::kAddSubscription, Bind<&AddSubscription>},
    {OperationId::kRemoveSubscription, Bind<&RemoveSubscription>},
    {OperationId::kGetDnsGuard, Bind<&GetDnsGuard>},
    {OperationId::kSetDnsGuard, Bind<&SetDnsGuard>},
    {OperationId::kGetStatistics, Bind<&GetStatistics>},
    {OperationId::kGetBlocks, Bind<&GetBlocks>},
    {OperationId::kGetStatisticsDays, Bind<&GetStatisticsDays>},
    {OperationId::kSetStatisticsDays, Bind<&SetStatisticsDays>},
    {OperationId::kGetDomainPage, Bind<&GetDomainPage>},
    {OperationId::kCountDomainMatches, Bind<&CountDomainMatches>},
    {OperationId::kAddDomainChecked, Bind<&AddDomainChecked>},
    {OperationId::kGetLogPage, LogPageText},
    {OperationId::kLoadDomainsFromFile3, ImportDomains},  // the same import, answered as I4
    {OperationId::kAddDomainEntry, AddDomainEntry},
    {OperationId::kImportDomainEntries, ImportDomainEntries},
    {OperationId::kGetSubscriptions, Bind<&DescribeSubscriptions>},
    {OperationId::kGetBlockNotice, Bind<&GetBlockNotice>},
    {OperationId::kSetBlockNotice, Bind<&SetBlockNotice>},
}};

constexpr bool EveryRowHasItsInvoker() {
  for (size_t i = 0; i < kOperations.size(); ++i) {
    if (kEngineOperations[i].id != kOperations[i].id) {  // a missing row is id 0
      return false;
    }
  }
  return true;
}
static_assert(EveryRowHasItsInvoker(), "one invoker per row of the operations table, in order");

}  // namespace

Invoker FindInvoker(OperationId id) noexcept {
  for (const EngineOperation& op : kEngineOperations) {
    if (op.id == id) return op.invoke;
  }
  return nullptr;
}

}  // namespace qm
