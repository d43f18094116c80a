// The lab card for benchmarks that run the lab-network service inside a network namespace of
// their own: loopback up, the bridge made afresh (a card left by an earlier case would carry its
// addresses) and its GUID recorded in the parameter folder, where the service looks for it.
#pragma once

#include <cstdlib>
#include <string>

#include "labnet/card.h"
#include "labnet/params.h"

namespace benchns {

// The card's GUID.
inline std::string FreshLabCard(const std::string& param_dir) {
  std::system("ip link set lo up; ip link del trevalinor-lab 2>/dev/null");
  const labnet::CardOptions card;
  labnet::CreateCard(card);
  labnet::ConfigureCard(card);
  const std::string guid = labnet::CardGUID();
  labnet::ParamStore(param_dir).SetCardGUID(guid);
  return guid;
}

}  // namespace benchns
