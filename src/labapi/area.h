// The lab network routes under /api/v1/network/lab: the page's status, the check of typed
// addresses, install, use, moving one IED, ping, remove and clean-up. Every rule lives in the
// lab set-up service; the area reads bodies and writes answers.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/route.h"
#include "labsetup/service.h"

namespace labapi {

// The bytes of a body read at most.
inline constexpr size_t kMaxBodyBytes = 1 << 20;

// What the area needs of the lab set-up service.
class Lab {
 public:
  virtual ~Lab() = default;
  virtual labsetup::Status CleanUp() = 0;
  virtual labsetup::Status Install() = 0;
  virtual labsetup::Pinged Ping(const std::string& address) = 0;
  virtual labsetup::Status Remove(const std::function<void()>& leave) = 0;
  virtual labsetup::Status SetAddress(const std::string& ied_id, const std::string& address) = 0;
  virtual labsetup::Status Status(
      const std::optional<std::map<std::string, std::string>>& typed) = 0;
  virtual labsetup::Status Use(const std::map<std::string, std::string>& typed) = 0;
};

// The service itself as the area's Lab.
std::shared_ptr<Lab> Over(std::shared_ptr<labsetup::Service> service);

struct Deps {
  std::shared_ptr<Lab> lab;
  // Switches a project in lab mode back to loopback (before the card is removed).
  std::function<void()> leave;
};

class Area final : public api::Area {
 public:
  explicit Area(Deps deps) : deps_(std::move(deps)) {}
  // The eight routes; the status and the check are polled.
  std::vector<api::Route> Routes() override;

 private:
  Deps deps_;
};

// A request body: IED id -> typed address, the IED that moves, an address.
struct Body {
  std::map<std::string, std::string> addresses;
  std::string ied_id;
  std::string ip;
};

// The first JSON value of the bytes as a Body, keys matched without regard to letter case and
// unknown keys ignored; white space alone is an empty body. Throws the validation error "The
// request is not valid JSON for the lab network." for anything else.
Body ReadBody(std::string_view bytes);

}  // namespace labapi
