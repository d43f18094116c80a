// Test support: the SNMP service's project access over one section held in memory.
#pragma once

#include <mutex>

#include "snmp/service/service.h"

namespace snmp_test {

class MemoryProjects : public snmp::service::Projects {
 public:
  pyjson::ObjectPtr SNMP() override {
    std::lock_guard lock(mu_);
    return section_;
  }
  void SaveSNMP(pyjson::ObjectPtr section) override {
    std::lock_guard lock(mu_);
    section_ = std::move(section);
  }

 private:
  std::mutex mu_;
  pyjson::ObjectPtr section_;
};

}  // namespace snmp_test
