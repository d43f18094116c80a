// The network steps of the Master's connections. Until the master's own lab addresses and
// source-address choice exist, no own address is claimed and a failed connection's error
// passes unchanged; the worker gets the host and, when the section names one, the local
// address (WorkerSettings).
#include "gateway/service/master.h"

namespace gateway::service {

void Master::EnsureOwn(const ObjectPtr& /*section*/) {}

void Master::GiveBack() {}

std::exception_ptr Master::WithNetworkNote(std::exception_ptr error) { return error; }

}  // namespace gateway::service
