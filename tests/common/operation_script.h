// operation_script.h: one script that calls every operation of the table with its expected
// result, run through the in-process control and through the control socket alike.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "interface/operation_table.h"

namespace qm::test {

struct OperationStep {
  const char* name;
  std::vector<DispatchValue> args;
  DispatchValue expected;
};

// Files the script reads and writes, below the test's folder `dir`.
struct ScriptFiles {
  explicit ScriptFiles(const std::string& dir)
      : list(dir + "/list.txt"),
        html(dir + "/report.html"),
        csv(dir + "/report.csv"),
        missing(dir + "/missing.txt"),
        elsewhere(dir + "/elsewhere"),
        extra(dir + "/extra.txt") {
    std::ofstream(extra) << "one.example\ntwo.example\n";
    ::chmod(extra.c_str(), 0644);  // a subscribed file is one every user may read
  }
  std::string list, html, csv, missing, elsewhere, extra;
};

// Every operation, in an order where each step's result follows from the ones before it, on a
// fresh engine whose password is `password`: the settings, the lists and their files, the
// reports, the categories with a subscription to a local file, the days of statistics kept and
// the table of blocks, and a second Initialize (ignored). GetStatistics's answer holds the dates
// of the day: the tests check it apart.
inline std::vector<OperationStep> EveryOperationScript(const ScriptFiles& f,
                                                       const std::string& password) {
  using V = DispatchValue;
  const V none{};
  const V from = V::Text("01/01/2020"), to = V::Text("12/31/2030"), all = V::Text("");
  return {
      {"Authenticate", {V::Text(password)}, V::I2(1)},
      {"ChangePassword", {V::Text(password), V::Text("tern")}, V::I2(1)},
      {"Authenticate", {V::Text("tern")}, V::I2(1)},
      {"ChangeSettings", {V::I2(70), V::I2(1)}, none},
      {"GetFilterStrength", {}, V::I2(70)},
      {"GetP2PFlag", {}, V::I2(1)},
      {"ChangeSettings", {V::I2(0x1234), V::I2(-1)}, none},  // out of range: nothing changes
      {"GetFilterStrength", {}, V::I2(70)},
      {"GetLog", {V::I2(0), V::I2(0)}, V::Text("")},
      {"setDefaultAction", {V::I2(1)}, none},
      {"getDefaultAction", {}, V::I2(1)},
      {"addDomain", {V::Text("example.org"), V::I2(1)}, V::I2(1)},
      {"addDomain", {V::Text("example.org"), V::I2(1)}, V::I2(0)},
      {"addDomain", {V::Text("allowed.net"), V::I2(0)}, V::I2(1)},
      {"AddDomainChecked", {V::Text("http://[2001:db8::1]/"), V::I2(1)}, V::I2(-2)},
      {"AddDomainChecked", {V::Text("not a name!"), V::I2(1)}, V::I2(-1)},
      {"AddDomainChecked", {V::Text("Allowed.NET"), V::I2(1)}, V::I2(-4)},
      {"AddDomainChecked", {V::Text("example.org"), V::I2(1)}, V::I2(-3)},
      {"AddDomainChecked", {V::Text("sub.example.org"), V::I2(1)}, V::I2(1)},
      {"AddDomainEntry",
       {V::Text("https://WWW.Example.org/page"), V::I2(1)},
       V::Text("added\twww.example.org\tadded www.example.org to the block list")},
      {"AddDomainEntry",
       {V::Text("com"), V::I2(0)},
       V::Text("refused\t\trefused: \"com\" is a public suffix alone (it would cover every site "
               "below it)")},
      {"DeleteDomain", {V::Text("http://www.example.org/"), V::I2(1)}, V::I2(1)},
      {"GetDomainPage",
       {V::I2(1), V::I4(0), V::I2(10), V::Text("ORG")},
       V::Text("example.org\nsub.example.org\n")},
      {"GetDomainPage", {V::I2(1), V::I4(1), V::I2(10), V::Text("")}, V::Text("sub.example.org\n")},
      {"CountDomainMatches", {V::I2(1), V::Text("sub")}, V::I4(1)},
      {"DeleteDomain", {V::Text("sub.example.org"), V::I2(1)}, V::I2(1)},
      {"getDomainListCount", {V::I2(1)}, V::I2(1)},
      {"getDomainListCount2", {V::I2(0)}, V::I4(1)},
      {"getDomainList", {}, V::I2(0)},
      {"SaveDomainFile", {V::Text(f.list), V::I2(1)}, V::I2(1)},
      {"DeleteDomain", {V::Text("example.org"), V::I2(1)}, V::I2(1)},
      {"getDomainListCount2", {V::I2(1)}, V::I4(0)},
      {"LoadDomainsFromFile2", {V::Text(f.list), V::I2(1)}, V::I2(1)},
      {"LoadDomainsFromFile2", {V::Text(f.missing), V::I2(1)}, V::I2(-2)},
      {"getDomainListCount2", {V::I2(1)}, V::I4(1)},
      {"DeleteDomain", {V::Text("example.org"), V::I2(1)}, V::I2(1)},
      {"LoadDomainsFromFile3", {V::Text(f.list), V::I2(1)}, V::I4(1)},
      {"LoadDomainsFromFile3", {V::Text(f.missing), V::I2(1)}, V::I4(-2)},
      {"ImportDomainEntries", {V::Text(f.list), V::I2(1)}, V::Text("added=0 already=1 refused=0")},
      {"ImportDomainEntries",
       {V::Text(f.missing), V::I2(1)},
       V::Text("failed: the file cannot be read")},
      {"getDomainListCount", {V::I2(1)}, V::I2(1)},
      {"loadDomainsFromFile", {V::I2(0)}, V::I2(1)},
      {"ClearDomainList2", {V::I2(1)}, V::I2(1)},
      {"getDomainListCount2", {V::I2(1)}, V::I4(0)},
      {"ClearDomainList", {}, V::I2(1)},
      {"getDomainListCount2", {V::I2(0)}, V::I4(0)},
      {"GenLogHTML", {V::Text(f.html), from, to, all, V::I2(0)}, V::I2(0)},
      {"GenLogCSV", {V::Text(f.csv), from, to, all, V::I2(0)}, V::I2(1)},
      {"GetCategories", {}, V::Text("")},
      {"SetCategory", {V::Text("extra"), V::I2(1)}, V::I2(-1)},  // no such category yet
      {"AddSubscription", {V::Text("extra"), V::Text(f.extra)}, V::I2(1)},
      {"AddSubscription", {V::Text("extra"), V::Text(f.extra)}, V::I2(-1)},
      {"GetCategories", {}, V::Text("extra on 2 " + f.extra)},
      {"WhyName",
       {V::Text("www.One.example.")},
       V::Text("blocked: category extra (entry one.example)")},
      {"SetCategory", {V::Text("extra"), V::I2(0)}, V::I2(1)},
      {"setDefaultAction", {V::I2(0)}, none},
      {"WhyName", {V::Text("www.one.example")}, V::Text("allowed: default action")},
      {"RemoveSubscription", {V::Text("extra"), V::Text(f.extra)}, V::I2(1)},
      {"RemoveSubscription", {V::Text("extra"), V::Text(f.extra)}, V::I2(-1)},
      {"GetSubscriptions", {}, V::Text("")},                  // none left
      {"GetDnsGuard", {V::Text("encrypted-dns")}, V::I2(1)},  // on at a first start
      {"SetDnsGuard", {V::Text("safe-search"), V::I2(0)}, V::I2(1)},
      {"GetDnsGuard", {V::Text("safe-search")}, V::I2(0)},
      {"SetDnsGuard", {V::Text("doh"), V::I2(1)}, V::I2(-1)},
      {"GetDnsGuard", {V::Text("doh")}, V::I2(-1)},
      {"GetBlockNotice", {}, V::I2(1)},  // a block says so at a first start
      {"SetBlockNotice", {V::I2(0)}, V::I2(1)},
      {"GetBlockNotice", {}, V::I2(0)},
      {"SetBlockNotice", {V::I2(2)}, V::I2(-1)},
      {"GetBlockNotice", {}, V::I2(0)},
      {"GetStatisticsDays", {}, V::I2(90)},
      {"SetStatisticsDays", {V::I2(0)}, V::I2(0)},
      {"SetStatisticsDays", {V::I2(30)}, V::I2(1)},
      {"GetStatisticsDays", {}, V::I2(30)},
      {"GetBlocks", {V::I4(0), V::I2(20), all, all, all}, V::Text("")},  // nothing blocked yet
      {"Initialize", {V::Text(f.elsewhere), V::I2(0)}, none},            // a second one is ignored
  };
}

}  // namespace qm::test
