#include "mms/client/connection.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <limits>
#include <unordered_set>
#include <utility>

#include "mms/iso/connection.h"
#include "mms/iso/error.h"
#include "netio/address.h"
#include "netio/error.h"

namespace mms::client {

using Clock = std::chrono::steady_clock;

struct Connection::Outstanding {
  size_t expected = 0;  // the ResponseService alternative that answers the request
  bool done = false;
  std::optional<ResponseService> response;
  ErrorCode code = ErrorCode::kOk;
  std::string why;
  std::optional<ServiceError> service_error;
  std::condition_variable cv;
};

namespace {

// How long one Receive waits before the loop looks at its stop request again; Close and Abort
// wake it at once, so this only bounds a missed wake.
constexpr std::chrono::milliseconds kReceiveSlice{10000};

// The largest invoke id we use: peers often keep it in a signed 32-bit integer.
constexpr uint32_t kMaxInvokeId = std::numeric_limits<int32_t>::max();

[[noreturn]] void Throw(ErrorCode code, std::string_view context, std::string_view detail,
                        std::optional<ServiceError> service_error = std::nullopt,
                        std::optional<DataAccessError> access_error = std::nullopt) {
  std::string message = fmt::format("{}: {}", context, ErrorText(code));
  if (!detail.empty()) message += fmt::format(" ({})", detail);
  throw ClientError(code, message, std::move(service_error), access_error);
}

std::string ServiceErrorText(const ServiceError& error) {
  std::string text = fmt::format("the server answered with error class {}, code {}",
                                 static_cast<int>(error.error_class), error.code);
  if (error.additional_description) text += ": " + *error.additional_description;
  return text;
}

template <typename T>
T Take(ResponseService&& service) {
  return std::get<T>(std::move(service));
}

}  // namespace

std::string_view StateName(ConnectionState state) {
  switch (state) {
    case ConnectionState::kClosed:
      return "closed";
    case ConnectionState::kConnecting:
      return "connecting";
    case ConnectionState::kConnected:
      return "connected";
    case ConnectionState::kClosing:
      return "closing";
  }
  return "unknown";
}

InitiateRequest DefaultInitiateRequest() {
  InitiateRequest request;
  request.local_detail = 65000;
  request.max_serv_outstanding_calling = 10;
  request.max_serv_outstanding_called = 10;
  request.data_structure_nesting_level = 10;
  request.version = 1;
  request.parameter_cbb = asn1::BitString::OfSize(parameter_cbb::kSize);
  for (uint32_t bit : {parameter_cbb::kStr1, parameter_cbb::kStr2, parameter_cbb::kVnam,
                       parameter_cbb::kValt, parameter_cbb::kVlis}) {
    request.parameter_cbb.Set(bit, true);
  }
  request.services_supported = asn1::BitString::OfSize(service_bit::kSize);
  for (uint32_t bit :
       {service_bit::kGetNameList, service_bit::kIdentify, service_bit::kRead, service_bit::kWrite,
        service_bit::kGetVariableAccessAttributes, service_bit::kGetNamedVariableListAttributes,
        service_bit::kInformationReport, service_bit::kConclude}) {
    request.services_supported.Set(bit, true);
  }
  return request;
}

Connection::Connection() = default;

Connection::~Connection() { Close(); }

void Connection::SetStateHandler(StateHandler handler) {
  std::lock_guard lock(state_mu_);
  state_handler_ = std::move(handler);
}

void Connection::SetReportHandler(ReportHandler handler) {
  std::lock_guard lock(report_mu_);
  has_report_handler_ = static_cast<bool>(handler);
  report_handler_ = std::move(handler);
}

InitiateResponse Connection::negotiated() const {
  std::lock_guard lock(mu_);
  return negotiated_;
}

std::string Connection::local_text() const {
  std::lock_guard lock(mu_);
  return local_text_;
}

std::string Connection::peer_text() const {
  std::lock_guard lock(mu_);
  return peer_text_;
}

std::string Connection::end_error() const {
  std::lock_guard lock(end_mu_);
  return end_error_;
}

// ---- state

bool Connection::ChangeState(ConnectionState from, ConnectionState to) {
  std::lock_guard lock(state_mu_);
  if (state_.load() != from) return false;
  state_ = to;
  if (state_handler_) state_handler_(to);
  return true;
}

void Connection::EndState() {
  std::lock_guard lock(state_mu_);
  if (state_.load() == ConnectionState::kClosed) return;
  state_ = ConnectionState::kClosed;
  if (state_handler_) state_handler_(ConnectionState::kClosed);
}

// ---- connect and end

void Connection::Connect(std::string_view host, uint16_t port) {
  static const ClientOptions kDefaults;
  Connect(host, port, kDefaults);
}

void Connection::Connect(std::string_view host, uint16_t port, const ClientOptions& options) {
  std::lock_guard lock(lifecycle_mu_);
  ConnectLocked(host, port, options);
}

void Connection::ConnectLocked(std::string_view host, uint16_t port, const ClientOptions& options) {
  const std::string target = fmt::format("connect to {}:{}", host, port);
  if (state_.load() != ConnectionState::kClosed) {
    Throw(ErrorCode::kAlreadyConnected, target, "the association is not closed");
  }
  JoinReceiver();
  {
    std::lock_guard lock(end_mu_);
    end_error_.clear();
  }

  iso::ClientOptions iso_options;
  iso_options.iso = options.iso;
  iso_options.connect_timeout = options.connect_timeout;
  iso_options.write_timeout = options.request_timeout;
  iso_options.overrun_limit = options.overrun_limit;
  netio::Endpoint remote;
  try {
    remote = netio::Resolve(host, port);
    if (!options.local_address.empty()) {
      iso_options.local = netio::Resolve(options.local_address, options.local_port);
    }
  } catch (const netio::Error& e) {
    Throw(ErrorCode::kUnknown, target, e.what());
  }

  // The state is "connecting" from here on, but the handler hears of it only once the attempt
  // has really started, together with its outcome.
  state_ = ConnectionState::kConnecting;
  auto fail = [&](ErrorCode code, std::string_view detail) {
    {
      std::lock_guard state_lock(state_mu_);
      if (code == ErrorCode::kConnectionRejected && state_handler_) {
        state_handler_(ConnectionState::kConnecting);
        state_handler_(ConnectionState::kClosed);
      }
      state_ = ConnectionState::kClosed;
    }
    Throw(code, target, detail);
  };

  auto iso = std::make_shared<iso::ClientConnection>();
  std::vector<uint8_t> answer;
  try {
    answer = iso->Connect(remote, Encode(options.initiate), iso_options);
  } catch (const netio::Error& e) {
    const bool made =
        e.kind() == netio::ErrorKind::kConnect || e.kind() == netio::ErrorKind::kTimeout;
    fail(made ? ErrorCode::kConnectionRejected : ErrorCode::kUnknown, e.what());
  } catch (const iso::IsoError& e) {
    std::string detail = e.what();
    if (!iso->refusal_pdu().empty()) {
      try {
        Pdu pdu = Decode(iso->refusal_pdu());
        if (auto* error = std::get_if<InitiateError>(&pdu)) {
          detail += "; " + ServiceErrorText(error->error);
        }
      } catch (const std::exception&) {
        // The refusal stands without its detail.
      }
    }
    fail(ErrorCode::kConnectionRejected, detail);
  } catch (const std::exception& e) {
    fail(ErrorCode::kUnknown, e.what());
  }

  InitiateResponse response;
  try {
    Pdu pdu = Decode(answer);
    auto* initiate = std::get_if<InitiateResponse>(&pdu);
    if (initiate == nullptr) throw std::runtime_error("the server accepted without an Initiate");
    response = std::move(*initiate);
  } catch (const std::exception& e) {
    iso->Abort();
    fail(ErrorCode::kConnectionRejected, e.what());
  }

  {
    std::lock_guard guard(mu_);
    iso_ = iso;
    options_ = options;
    negotiated_ = response;
    max_outstanding_ =
        static_cast<size_t>(std::max<int32_t>(1, response.max_serv_outstanding_calling));
    outstanding_.clear();
    conclude_.reset();
    release_confirmed_ = false;
    behind_ = false;
    unsolicited_count_ = 0;
    unsolicited_bytes_ = 0;
    open_ = true;
    accepting_ = true;
    local_text_ = iso->local_text();
    peer_text_ = iso->peer_text();
  }
  {
    std::lock_guard state_lock(state_mu_);
    if (state_handler_) state_handler_(ConnectionState::kConnecting);
    state_ = ConnectionState::kConnected;
    if (state_handler_) state_handler_(ConnectionState::kConnected);
  }
  receiver_ = std::jthread([this, iso](std::stop_token stop) {
    receiver_id_ = std::this_thread::get_id();
    ReceiveLoop(stop, iso);
  });
}

void Connection::Close() {
  std::lock_guard lock(lifecycle_mu_);
  CloseLocked(false);
}

void Connection::Abort() {
  std::lock_guard lock(lifecycle_mu_);
  CloseLocked(true);
}

void Connection::CloseLocked(bool abort) {
  std::shared_ptr<iso::ClientConnection> iso;
  {
    std::lock_guard lock(mu_);
    iso = iso_;
    accepting_ = false;
  }
  ChangeState(ConnectionState::kConnected, ConnectionState::kClosing);
  if (iso) {
    if (abort) {
      iso->Abort();
    } else {
      iso->Close();
    }
  }
  JoinReceiver();
  Shut(ErrorCode::kConnectionLost, "the association was closed");
  EndState();
}

void Connection::JoinReceiver() {
  if (!receiver_.joinable()) return;
  if (receiver_.get_id() == std::this_thread::get_id()) {
    // Called from a handler: the loop ends by itself once the transport is closed.
    receiver_.request_stop();
    return;
  }
  receiver_.request_stop();
  {
    std::lock_guard lock(mu_);
    if (iso_) iso_->Interrupt();
  }
  receiver_.join();
  receiver_id_ = std::thread::id();
}

void Connection::Release() {
  std::lock_guard lock(lifecycle_mu_);
  std::shared_ptr<iso::ClientConnection> iso;
  std::chrono::milliseconds timeout;
  {
    std::lock_guard guard(mu_);
    if (!accepting_) Throw(ErrorCode::kNotConnected, "release", "no association");
    accepting_ = false;
    iso = iso_;
    timeout = options_.request_timeout;
  }
  if (!ChangeState(ConnectionState::kConnected, ConnectionState::kClosing)) {
    CloseLocked(false);
    Throw(ErrorCode::kNotConnected, "release", "the association was lost");
  }
  try {
    Conclude(timeout);
  } catch (const ClientError& e) {
    bool keep = false;
    if (e.service_error()) {
      // The server refused to conclude: the association goes on.
      std::lock_guard guard(mu_);
      keep = accepting_ = open_;
    }
    if (keep && ChangeState(ConnectionState::kClosing, ConnectionState::kConnected)) {
      // Back to normal service.
    } else {
      CloseLocked(false);
    }
    throw;
  }

  bool confirmed = false;
  try {
    iso->Release();
    std::unique_lock guard(mu_);
    confirmed = cv_.wait_for(guard, timeout, [&] { return release_confirmed_ || !open_; });
  } catch (const iso::IsoError&) {
    // The transport went away: the association has ended all the same.
    confirmed = true;
  }
  CloseLocked(false);
  if (!confirmed) Throw(ErrorCode::kTimeout, "release", "the server did not confirm the release");
}

void Connection::Conclude(std::chrono::milliseconds timeout) {
  auto out = std::make_shared<Outstanding>();
  {
    std::lock_guard lock(mu_);
    if (!open_) Throw(ErrorCode::kNotConnected, "conclude", "no association");
    conclude_ = out;
  }
  try {
    SendPdu(Encode(ConcludeRequest{}));
  } catch (const iso::IsoError& e) {
    Throw(
        e.kind() == iso::IsoErrorKind::kTimeout ? ErrorCode::kTimeout : ErrorCode::kConnectionLost,
        "conclude", e.what());
  }
  std::unique_lock lock(mu_);
  if (!out->cv.wait_for(lock, timeout, [&] { return out->done; })) {
    conclude_.reset();
    lock.unlock();
    Throw(ErrorCode::kTimeout, "conclude", "no answer in time");
  }
  if (out->code != ErrorCode::kOk) {
    ClientError error(out->code, out->why, out->service_error);
    throw error;
  }
}

// ---- receiving

void Connection::ReceiveLoop(std::stop_token stop,
                             const std::shared_ptr<iso::ClientConnection>& iso) {
  std::string why = "the association ended";
  bool ended = false;
  bool ended_here = false;  // for what the server did, not by the server or a Close
  while (!ended && !stop.stop_requested()) {
    std::vector<iso::Event> events;
    try {
      events = iso->Receive(kReceiveSlice);
    } catch (const iso::IsoError& e) {
      // The ISO layers have closed the transport.
      why = e.kind() == iso::IsoErrorKind::kOverrun
                ? std::string(e.what())
                : fmt::format("the server sent what the ISO layers cannot decode: {}", e.what());
      ended_here = e.kind() != iso::IsoErrorKind::kClosed;
      break;
    } catch (const std::exception& e) {
      // The ISO layers have closed the transport.
      why = fmt::format("the server sent what the ISO layers cannot decode: {}", e.what());
      ended_here = true;
      break;
    }
    if (!events.empty()) {
      // While this batch is handed on, what came after it waits: so may an answer.
      std::lock_guard lock(mu_);
      behind_ = true;
    }
    for (iso::Event& event : events) {
      switch (event.type) {
        case iso::EventType::kData:
          OnPdu(std::move(event.data));
          break;
        case iso::EventType::kReleaseConfirm: {
          std::lock_guard lock(mu_);
          release_confirmed_ = true;
          cv_.notify_all();
          why = "the association was released";
          ended = true;
          break;
        }
        case iso::EventType::kAbort:
          why = "the server aborted the association";
          ended = true;
          break;
        case iso::EventType::kDisconnect:
          why = "the connection was closed";
          ended = true;
          break;
        default:
          break;
      }
    }
    // Requests past their time wait on while this is set: their answers may be in what is left
    // or in what came while the batch was handed on.
    const bool behind = iso->behind();
    std::lock_guard lock(mu_);
    behind_ = behind;
  }
  iso->Close();
  if (ended_here) {
    std::lock_guard lock(end_mu_);
    end_error_ = why;
  }
  Shut(ErrorCode::kConnectionLost, why);
  EndState();
}

void Connection::OnPdu(std::vector<uint8_t> bytes) {
  // An unconfirmed PDU ([3], constructed) answers nothing: when nobody takes reports it is passed
  // over before the costly decoding of its values.
  constexpr uint8_t kUnconfirmedTag = 0xA3;
  if (!bytes.empty() && bytes.front() == kUnconfirmedTag) {
    ++unsolicited_count_;
    unsolicited_bytes_ += bytes.size();
    if (!reports_wanted_.load() || !has_report_handler_.load()) return;
  }
  Pdu pdu;
  try {
    pdu = Decode(bytes);
  } catch (const std::exception& e) {
    if (auto id = PeekInvokeId(bytes)) {
      Fail(*id, ErrorCode::kMalformedMessage,
           fmt::format("the answer does not decode: {}", e.what()));
    }
    return;  // nothing to match it with
  }
  if (auto* response = std::get_if<ConfirmedResponse>(&pdu)) {
    Complete(response->invoke_id, std::move(response->service));
  } else if (auto* error = std::get_if<ConfirmedError>(&pdu)) {
    Fail(error->invoke_id, FromServiceError(error->error), ServiceErrorText(error->error),
         error->error);
  } else if (auto* reject = std::get_if<Reject>(&pdu)) {
    if (reject->invoke_id) {
      Fail(*reject->invoke_id, FromReject(*reject),
           fmt::format("the server rejected the request (type {}, reason {})",
                       static_cast<int>(reject->type), reject->reason));
    }
  } else if (auto* report = std::get_if<InformationReport>(&pdu)) {
    std::lock_guard lock(report_mu_);
    if (report_handler_) {
      try {
        report_handler_(*report);
      } catch (const std::exception&) {
        // A handler's failure is its own; the association goes on.
      }
    }
  } else if (std::holds_alternative<ConcludeResponse>(pdu) ||
             std::holds_alternative<ConcludeError>(pdu)) {
    std::lock_guard lock(mu_);
    if (!conclude_) return;
    if (auto* refused = std::get_if<ConcludeError>(&pdu)) {
      conclude_->code = FromServiceError(refused->error);
      conclude_->why = fmt::format("conclude: {} ({})", ErrorText(conclude_->code),
                                   ServiceErrorText(refused->error));
      conclude_->service_error = refused->error;
    }
    conclude_->done = true;
    conclude_->cv.notify_all();
    conclude_.reset();
  }
  // Requests from the server and Initiate PDUs have no place here and are dropped.
}

void Connection::Complete(uint32_t invoke_id, ResponseService response) {
  std::lock_guard lock(mu_);
  auto it = outstanding_.find(invoke_id);
  if (it == outstanding_.end()) return;  // late (timed out) or never asked
  std::shared_ptr<Outstanding> out = std::move(it->second);
  outstanding_.erase(it);
  if (response.index() == out->expected) {
    out->response = std::move(response);
  } else {
    out->code = ErrorCode::kMalformedMessage;
    out->why = "the answer is for another service";
  }
  out->done = true;
  out->cv.notify_all();
}

void Connection::Fail(uint32_t invoke_id, ErrorCode code, const std::string& why,
                      std::optional<ServiceError> service_error) {
  std::lock_guard lock(mu_);
  auto it = outstanding_.find(invoke_id);
  if (it == outstanding_.end()) return;
  std::shared_ptr<Outstanding> out = std::move(it->second);
  outstanding_.erase(it);
  out->code = code;
  out->why = why;
  out->service_error = std::move(service_error);
  out->done = true;
  out->cv.notify_all();
}

void Connection::Shut(ErrorCode code, const std::string& why) {
  std::lock_guard lock(mu_);
  open_ = false;
  accepting_ = false;
  auto fail = [&](Outstanding& out) {
    out.code = code;
    out.why = why;
    out.done = true;
    out.cv.notify_all();
  };
  for (auto& [id, out] : outstanding_) fail(*out);
  outstanding_.clear();
  if (conclude_) fail(*conclude_);
  conclude_.reset();
  cv_.notify_all();
}

// ---- requests

void Connection::SendPdu(const std::vector<uint8_t>& bytes) {
  std::shared_ptr<iso::ClientConnection> iso;
  {
    std::lock_guard lock(mu_);
    iso = iso_;
  }
  if (!iso) throw iso::IsoError(iso::IsoErrorKind::kClosed, "not connected");
  std::lock_guard lock(send_mu_);
  iso->Send(bytes);
}

ResponseService Connection::Call(const RequestService& service,
                                 std::optional<Clock::time_point> until) {
  const std::string name = ServiceName(service);
  if (std::holds_alternative<UnsupportedRequest>(service)) {
    Throw(ErrorCode::kServiceNotSupported, name, "the client cannot read its answer");
  }
  if (receiver_id_.load() == std::this_thread::get_id()) {
    Throw(ErrorCode::kInvalidArgument, name,
          "requests cannot be made from the connection's own handlers");
  }
  auto out = std::make_shared<Outstanding>();
  out->expected = service.index();
  uint32_t invoke_id = 0;
  std::chrono::milliseconds timeout;
  {
    std::lock_guard lock(mu_);
    if (!accepting_) Throw(ErrorCode::kNotConnected, name, "no association");
    if (outstanding_.size() >= max_outstanding_) {
      Throw(ErrorCode::kOutstandingCallLimitReached, name,
            fmt::format("{} requests are outstanding", outstanding_.size()));
    }
    do {
      invoke_id = next_invoke_id_;
      next_invoke_id_ = next_invoke_id_ >= kMaxInvokeId ? 1 : next_invoke_id_ + 1;
    } while (outstanding_.count(invoke_id) != 0);
    outstanding_.emplace(invoke_id, out);
    timeout = options_.request_timeout;
  }
  auto forget = [&] {
    std::lock_guard lock(mu_);
    outstanding_.erase(invoke_id);
  };

  std::vector<uint8_t> bytes;
  try {
    bytes = Encode(ConfirmedRequest{invoke_id, service});
  } catch (const std::exception& e) {
    forget();
    Throw(ErrorCode::kInvalidArgument, name, e.what());
  }
  Clock::time_point deadline = Clock::now() + timeout;
  if (until && *until < deadline) {
    deadline = *until;
    timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(Clock::duration::zero(), *until - Clock::now()));
  }
  const uint64_t reports_before = unsolicited_count_.load();
  const uint64_t octets_before = unsolicited_bytes_.load();
  try {
    SendPdu(bytes);
  } catch (const iso::IsoError& e) {
    forget();
    Throw(
        e.kind() == iso::IsoErrorKind::kTimeout ? ErrorCode::kTimeout : ErrorCode::kConnectionLost,
        name, e.what());
  }

  std::unique_lock lock(mu_);
  if (!out->cv.wait_until(lock, deadline, [&] { return out->done; })) {
    // The answer may be sent and still behind what the device sent before it (a flood of
    // reports): the time the reader takes to get through that is not the request's. The wait
    // goes on while the reader is behind, up to the overrun limit after which the association
    // is ended for it.
    const Clock::time_point late = Clock::now();
    const Clock::time_point limit = late + options_.overrun_limit;
    while (!out->done && behind_ && open_ && Clock::now() < limit) {
      out->cv.wait_for(lock, std::chrono::milliseconds(20), [&] { return out->done; });
    }
    if (!out->done) {
      outstanding_.erase(invoke_id);
      const auto behind_ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - late).count();
      lock.unlock();
      std::string why = fmt::format("no answer within {} ms", timeout.count());
      const uint64_t reports = unsolicited_count_.load() - reports_before;
      if (reports != 0) {
        why += fmt::format("; the device sent {} unsolicited reports ({:.1f} MB) meanwhile",
                           reports, (unsolicited_bytes_.load() - octets_before) / 1e6);
        if (behind_ms > 0) {
          why += fmt::format(" and the client read behind them for another {} ms", behind_ms);
        }
      }
      Throw(ErrorCode::kTimeout, name, why);
    }
  }
  lock.unlock();
  if (out->code != ErrorCode::kOk) Throw(out->code, name, out->why, out->service_error);
  return std::move(*out->response);
}

ResponseService Connection::Request(const RequestService& service) { return Call(service); }

IdentifyResponse Connection::Identify() { return Take<IdentifyResponse>(Call(IdentifyRequest{})); }

GetNameListResponse Connection::GetNameList(const GetNameListRequest& request) {
  return Take<GetNameListResponse>(Call(request));
}

std::vector<std::string> Connection::GetNameListAll(ObjectClass object_class,
                                                    std::string_view domain) {
  GetNameListRequest request;
  request.object_class = object_class;
  request.scope = domain.empty() ? Scope::kVmd : Scope::kDomain;
  request.domain = std::string(domain);
  std::chrono::milliseconds walk;
  {
    std::lock_guard lock(mu_);
    walk = options_.name_list_timeout;
  }
  const Clock::time_point deadline = Clock::now() + walk;
  auto endless = [](ErrorCode code, const std::string& detail) {
    throw NameListError(code, fmt::format("the device lists names without end ({})", detail));
  };
  // A deque keeps every name where it is, so the set of names seen can point into it.
  std::deque<std::string> names;
  std::unordered_set<std::string_view> seen;
  size_t bytes = 0;
  for (;;) {
    GetNameListResponse page;
    try {
      page = Take<GetNameListResponse>(Call(request, deadline));
    } catch (const ClientError& e) {
      if (e.code() != ErrorCode::kTimeout || Clock::now() < deadline) throw;
      endless(ErrorCode::kTimeout,
              fmt::format("no end after {} names within {} ms", names.size(), walk.count()));
    }
    for (std::string& name : page.identifiers) {
      bytes += name.size() + sizeof(std::string);
      // A list past a cap may be honest and merely large: it is refused as too long, not as
      // one without end.
      if (names.size() >= kMaxListedNames) {
        throw NameListError(
            ErrorCode::kMalformedMessage,
            fmt::format("the device's name list passed its cap (more than {} names)",
                        kMaxListedNames));
      }
      if (bytes > kMaxListedBytes) {
        throw NameListError(
            ErrorCode::kMalformedMessage,
            fmt::format("the device's name list passed its cap (more than {} octets of names)",
                        kMaxListedBytes));
      }
      names.push_back(std::move(name));
      if (!seen.insert(names.back()).second) {
        endless(ErrorCode::kMalformedMessage,
                fmt::format("a name listed before came again after {} names", names.size() - 1));
      }
    }
    if (!page.more_follows) break;
    if (page.identifiers.empty()) {
      endless(ErrorCode::kMalformedMessage, "it claims more names but gives none");
    }
    if (Clock::now() >= deadline) {
      endless(ErrorCode::kTimeout,
              fmt::format("no end after {} names within {} ms", names.size(), walk.count()));
    }
    request.continue_after = names.back();
  }
  seen.clear();
  return {std::make_move_iterator(names.begin()), std::make_move_iterator(names.end())};
}

std::vector<std::string> Connection::GetDomainNames() {
  return GetNameListAll(ObjectClass::kDomain);
}

std::vector<std::string> Connection::GetVariableNames(std::string_view domain) {
  return GetNameListAll(ObjectClass::kNamedVariable, domain);
}

std::vector<std::string> Connection::GetVariableListNames(std::string_view domain) {
  return GetNameListAll(ObjectClass::kNamedVariableList, domain);
}

GetVariableAccessAttributesResponse Connection::GetVariableAccessAttributes(
    const ObjectName& name) {
  return Take<GetVariableAccessAttributesResponse>(Call(GetVariableAccessAttributesRequest{name}));
}

GetNamedVariableListAttributesResponse Connection::GetNamedVariableListAttributes(
    const ObjectName& name) {
  return Take<GetNamedVariableListAttributesResponse>(
      Call(GetNamedVariableListAttributesRequest{name}));
}

Value Connection::Read(const ObjectName& name) {
  std::vector<Value> results = Read(std::vector<ObjectName>{name});
  return std::move(results.front());
}

std::vector<Value> Connection::Read(const std::vector<ObjectName>& names) {
  return ReadAccess(VariableAccess::Variables(names));
}

Value Connection::Read(const VariableSpec& variable) {
  VariableAccess access;
  access.variables.push_back(variable);
  return std::move(ReadAccess(std::move(access)).front());
}

std::vector<Value> Connection::ReadAccess(VariableAccess access) {
  const size_t count = access.variables.size();
  ReadResponse response = Take<ReadResponse>(Call(ReadRequest{false, std::move(access)}));
  if (response.results.size() != count) {
    Throw(ErrorCode::kMalformedMessage, "read",
          fmt::format("{} results for {} variables", response.results.size(), count));
  }
  return std::move(response.results);
}

ReadResponse Connection::ReadList(const ObjectName& list_name, bool specification_with_result) {
  return Take<ReadResponse>(
      Call(ReadRequest{specification_with_result, VariableAccess::List(list_name)}));
}

void Connection::Write(const ObjectName& name, const Value& value) {
  const DataAccessError result = Write(std::vector<ObjectName>{name}, {value}).front();
  if (result != DataAccessError::kSuccess) {
    const ErrorCode code = FromAccessError(result);
    Throw(code, "write " + ObjectNameText(name),
          fmt::format("the server refused: {}", DataAccessErrorName(result)), std::nullopt, result);
  }
}

std::vector<DataAccessError> Connection::Write(const std::vector<ObjectName>& names,
                                               const std::vector<Value>& values) {
  if (names.size() != values.size()) {
    Throw(ErrorCode::kInvalidArgument, "write",
          fmt::format("{} values for {} variables", values.size(), names.size()));
  }
  WriteResponse response =
      Take<WriteResponse>(Call(WriteRequest{VariableAccess::Variables(names), values}));
  if (response.results.size() != names.size()) {
    Throw(ErrorCode::kMalformedMessage, "write",
          fmt::format("{} results for {} variables", response.results.size(), names.size()));
  }
  return std::move(response.results);
}

}  // namespace mms::client
