// Small fakes shared by the network set-up's tests and benchmark.
#pragma once

#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "netcfg/adapters.h"
#include "netcfg/service.h"

namespace netcfg::testing {

// An adapter with addresses given as "a.b.c.d/p".
inline Adapter MakeAdapter(const std::string& guid, const std::string& name,
                           std::initializer_list<const char*> addresses, int64_t index = 7) {
  Adapter a;
  a.guid = guid;
  a.name = name;
  a.status = "Up";
  a.kind = "ethernet";
  a.index = index;
  for (const char* text : addresses) {
    const std::string s = text;
    const size_t slash = s.find('/');
    a.addresses.push_back({s.substr(0, slash), std::stoll(s.substr(slash + 1)), false, "Manual"});
  }
  return a;
}

inline PlanIED IED(const std::string& id, const std::string& ip = "",
                   const std::string& subnet = "") {
  PlanIED p;
  p.id = id;
  p.name = "IED " + id;
  // An empty address stands for an IED without one in the SCD, which is enough for tests that plan
  // free addresses.
  p.scl_ip = ip;
  p.scl_subnet = subnet;
  return p;
}

class FakeSource : public AdapterSource {
 public:
  std::vector<Adapter> adapters;
  int reads = 0;
  bool fail = false;
  std::vector<Adapter> List() override {
    // Counted before the failure check, so a read that throws counts as well.
    ++reads;
    if (fail) throw std::runtime_error("adapters unreadable");
    return adapters;
  }
};

class FakeProjects : public Projects {
 public:
  std::vector<PlanIED> ieds;
  std::vector<PlanIED> SimulatedIEDs() override { return ieds; }
  void EnterLabMode(const std::vector<Row>&, const Adapter&) override {}
  void LeaveLabMode() override {}
};

// Answers for the addresses of `answering`; counts the questions.
class FakeProber : public Prober {
 public:
  std::set<std::string> answering;
  // One entry for each call, with its addresses in the order asked, so a test can check both the
  // passes and the batches.
  std::vector<std::vector<std::string>> asked;
  std::set<std::string> InUse(const std::vector<std::string>& addresses) override {
    // Guards asked when InUse runs on several threads. Tests read asked without the lock, so they
    // do it after the preview has returned.
    std::lock_guard lock(mu_);
    asked.push_back(addresses);
    std::set<std::string> out;
    for (const std::string& a : addresses) {
      if (answering.count(a)) out.insert(a);
    }
    return out;
  }

 private:
  std::mutex mu_;
};

}  // namespace netcfg::testing
