#include "mms/client/scripted_server.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <utility>

#include "mms/client/connection.h"
#include "mms/type_description.h"

namespace mms::client::test {
namespace {

ConfirmedError ErrorOf(uint32_t invoke_id, ErrorClass error_class, int32_t code) {
  return ConfirmedError{invoke_id, std::nullopt,
                        ServiceError{error_class, code, std::nullopt, std::nullopt}};
}

}  // namespace

// ---- Peer

Peer::Peer(netio::TcpSocket socket, iso::AssociationOptions options)
    : socket_(std::move(socket)),
      association_(std::move(options)),
      peer_text_(socket_.PeerText()) {}

void Peer::Send(const Pdu& pdu) { SendMms(Encode(pdu)); }

void Peer::SendMms(const std::vector<uint8_t>& bytes) {
  if (gone_) return;
  association_.Send(bytes);
  Flush();
}

void Peer::SendRaw(const std::vector<uint8_t>& bytes) {
  size_t pos = 0;
  auto taken_at = std::chrono::steady_clock::now();
  while (!gone_ && pos < bytes.size()) {
    ssize_t n = socket_.Write(std::span(bytes).subspan(pos));
    if (n < 0) {
      gone_ = true;
    } else if (n == 0) {
      if (std::chrono::steady_clock::now() - taken_at >= kSendStall) {
        stalled_ = true;
        Drop();
        break;
      }
      pollfd p{socket_.fd(), POLLOUT, 0};
      ::poll(&p, 1, 100);
    } else {
      pos += static_cast<size_t>(n);
      taken_at = std::chrono::steady_clock::now();
    }
  }
}

void Peer::Abort() {
  association_.Abort();
  Flush();
  Drop();
}

void Peer::Drop() {
  socket_.Close();
  gone_ = true;
}

void Peer::Flush() {
  if (association_.HasOutput()) SendRaw(association_.TakeOutput());
}

std::vector<iso::Event> Peer::OnReadable() {
  std::vector<iso::Event> events;
  std::array<uint8_t, 16384> buf;
  while (!gone_) {
    ssize_t n = socket_.Read(buf);
    if (n == 0) break;
    std::vector<iso::Event> got;
    if (n < 0) {
      gone_ = true;
      got = association_.ReceiveEnd();
    } else {
      got = association_.Receive(std::span(buf.data(), static_cast<size_t>(n)));
    }
    Flush();
    for (auto& e : got) events.push_back(std::move(e));
  }
  return events;
}

// ---- the table

Pdu AnswerFromTable(Table& table, const ConfirmedRequest& request) {
  const uint32_t id = request.invoke_id;
  auto find = [&](const ObjectName& name) -> Table::Variable* {
    auto domain = table.variables.find(name.domain);
    if (domain == table.variables.end()) return nullptr;
    auto item = domain->second.find(name.item);
    return item == domain->second.end() ? nullptr : &item->second;
  };
  auto read = [&](const ObjectName& name) {
    Table::Variable* v = find(name);
    return v ? v->value : Value::AccessError(DataAccessError::kObjectNonExistent);
  };
  auto list_of = [&](const ObjectName& name) -> const std::vector<ObjectName>* {
    auto domain = table.lists.find(name.domain);
    if (domain == table.lists.end()) return nullptr;
    auto item = domain->second.find(name.item);
    return item == domain->second.end() ? nullptr : &item->second;
  };

  const RequestService& s = request.service;
  if (std::holds_alternative<IdentifyRequest>(s)) return ConfirmedResponse{id, table.identity};
  if (auto* r = std::get_if<GetNameListRequest>(&s)) {
    // A page is read straight from the sorted map, so that a walk of many pages costs what it
    // lists rather than the whole table per page.
    GetNameListResponse page;
    const auto list_page = [&](const auto& names) {
      auto it = r->continue_after ? names.upper_bound(*r->continue_after) : names.begin();
      for (; it != names.end() && page.identifiers.size() < table.page_size; ++it) {
        page.identifiers.push_back(it->first);
      }
      page.more_follows = it != names.end();
    };
    if (r->object_class == ObjectClass::kDomain) {
      list_page(table.variables);
    } else if (r->object_class == ObjectClass::kNamedVariable) {
      auto d = table.variables.find(r->domain);
      if (d == table.variables.end()) {
        return ErrorOf(id, ErrorClass::kDefinition, error_code::kObjectUndefined);
      }
      list_page(d->second);
    } else if (r->object_class == ObjectClass::kNamedVariableList) {
      auto d = table.lists.find(r->domain);
      if (d != table.lists.end()) list_page(d->second);
    }
    return ConfirmedResponse{id, page};
  }
  if (auto* r = std::get_if<ReadRequest>(&s)) {
    ReadResponse response;
    if (r->access.list_name) {
      const std::vector<ObjectName>* members = list_of(*r->access.list_name);
      if (members == nullptr) {
        return ErrorOf(id, ErrorClass::kAccess, error_code::kObjectNonExistent);
      }
      for (const ObjectName& m : *members) response.results.push_back(read(m));
      if (r->specification_with_result) response.access = r->access;
    } else {
      for (const VariableSpec& v : r->access.variables) response.results.push_back(read(v.name));
    }
    return ConfirmedResponse{id, response};
  }
  if (auto* r = std::get_if<WriteRequest>(&s)) {
    WriteResponse response;
    for (size_t i = 0; i < r->access.variables.size() && i < r->data.size(); ++i) {
      Table::Variable* v = find(r->access.variables[i].name);
      if (v == nullptr) {
        response.results.push_back(DataAccessError::kObjectNonExistent);
      } else if (!Conforms(r->data[i], v->type)) {
        response.results.push_back(DataAccessError::kTypeInconsistent);
      } else {
        v->value = r->data[i];
        response.results.push_back(DataAccessError::kSuccess);
      }
    }
    return ConfirmedResponse{id, response};
  }
  if (auto* r = std::get_if<GetVariableAccessAttributesRequest>(&s)) {
    Table::Variable* v = find(r->name);
    if (v == nullptr) return ErrorOf(id, ErrorClass::kDefinition, error_code::kObjectUndefined);
    return ConfirmedResponse{id, GetVariableAccessAttributesResponse{false, v->type}};
  }
  if (auto* r = std::get_if<GetNamedVariableListAttributesRequest>(&s)) {
    const std::vector<ObjectName>* members = list_of(r->name);
    if (members == nullptr) {
      return ErrorOf(id, ErrorClass::kDefinition, error_code::kObjectUndefined);
    }
    GetNamedVariableListAttributesResponse response;
    response.mms_deletable = false;
    for (const ObjectName& m : *members) response.variables.push_back(VariableSpec{m, {}});
    return ConfirmedResponse{id, response};
  }
  return Reject{id, RejectType::kConfirmedRequest, reject_reason::kUnrecognizedService};
}

// ---- ScriptedServer

InitiateResponse ScriptedServer::DefaultInitiate() {
  // What the client proposes, with fewer requests outstanding, as servers commonly answer.
  const InitiateRequest proposal = DefaultInitiateRequest();
  InitiateResponse r;
  r.local_detail = proposal.local_detail;
  r.max_serv_outstanding_calling = 5;
  r.max_serv_outstanding_called = 5;
  r.data_structure_nesting_level = proposal.data_structure_nesting_level;
  r.parameter_cbb = proposal.parameter_cbb;
  r.services_supported = proposal.services_supported;
  return r;
}

ScriptedServer::Script ScriptedServer::TableScript(std::shared_ptr<Table> table) {
  return [table](Peer& peer, const Pdu& pdu) {
    if (auto* request = std::get_if<ConfirmedRequest>(&pdu)) {
      peer.Send(AnswerFromTable(*table, *request));
    } else if (std::holds_alternative<ConcludeRequest>(pdu)) {
      peer.Send(ConcludeResponse{});
    }
  };
}

ScriptedServer::ScriptedServer(Script script)
    : ScriptedServer(std::move(script), Options{DefaultInitiate(), std::nullopt, false, "127.0.0.1",
                                                0, std::chrono::milliseconds(0)}) {}

ScriptedServer::ScriptedServer(Script script, Options options)
    : script_(std::move(script)),
      options_(std::move(options)),
      listener_(netio::TcpListener::Listen(netio::ParseEndpoint(options_.host, options_.port))),
      port_(listener_.local().port()) {
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

ScriptedServer::~ScriptedServer() {
  thread_.request_stop();
  wake_.Wake();
  thread_.join();
}

int ScriptedServer::accepted() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

void ScriptedServer::Post(std::function<void(Peer&)> action) {
  std::unique_lock lock(mu_);
  posts_.push_back(std::move(action));
  const uint64_t ticket = ++posts_queued_;
  wake_.Wake();
  posts_cv_.wait(lock, [&] { return posts_done_ >= ticket; });
}

void ScriptedServer::Run(std::stop_token stop) {
  std::vector<std::unique_ptr<Peer>> peers;
  while (!stop.stop_requested()) {
    netio::HandleSet set;
    set.Add(listener_);
    for (auto& p : peers) set.Add(p->fd());
    bool flooding;
    {
      std::lock_guard lock(mu_);
      flooding = !flood_.empty();
    }
    set.WaitReady(std::chrono::milliseconds(flooding ? 0 : 200), &wake_);

    std::vector<std::function<void(Peer&)>> posts;
    {
      std::lock_guard lock(mu_);
      posts.swap(posts_);
    }
    for (auto& action : posts) {
      for (auto& p : peers) {
        if (!p->gone()) action(*p);
      }
    }
    if (!posts.empty()) {
      std::lock_guard lock(mu_);
      posts_done_ += posts.size();
      posts_cv_.notify_all();
    }

    if (set.IsReadable(listener_.fd())) {
      while (auto socket = listener_.Accept()) {
        peers.push_back(std::make_unique<Peer>(std::move(*socket), iso::AssociationOptions{}));
        std::lock_guard lock(mu_);
        ++accepted_;
      }
    }
    for (auto& p : peers) {
      if (!p->gone() && set.IsReadable(p->fd())) Serve(*p);
    }
    std::erase_if(peers, [](const std::unique_ptr<Peer>& p) { return p->gone(); });
    if (flooding) FloodOnce(peers);
  }
  // Wake anyone still waiting for a post.
  std::lock_guard lock(mu_);
  posts_done_ = posts_queued_;
  posts_cv_.notify_all();
}

void ScriptedServer::Flood(std::vector<uint8_t> pdu, size_t bytes_per_second) {
  std::lock_guard lock(mu_);
  flood_ = std::move(pdu);
  flood_rate_ = bytes_per_second;
  flood_since_ = std::chrono::steady_clock::now();
  flood_since_bytes_ = flooded_bytes_.load();
  wake_.Wake();
}

bool ScriptedServer::FloodOnce(std::vector<std::unique_ptr<Peer>>& peers) {
  std::vector<uint8_t> pdu;
  size_t rate;
  std::chrono::steady_clock::time_point since;
  uint64_t since_bytes;
  {
    std::lock_guard lock(mu_);
    if (flood_.empty()) return false;
    pdu = flood_;
    rate = flood_rate_;
    since = flood_since_;
    since_bytes = flood_since_bytes_;
  }
  if (rate != 0) {
    // Ahead of the rate: wait a little (the loop reads its clients in between).
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
    if (static_cast<double>(flooded_bytes_.load() - since_bytes) > elapsed * rate) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return true;
    }
  }
  // The PDU is framed once and its octets repeated (a data PDU's framing carries no state), about
  // 256 KB a burst: then the loop reads its clients again.
  for (auto& p : peers) {
    if (p->gone() || p->association().state() != iso::AssociationState::kAssociated) continue;
    if (flood_wire_of_ != pdu) {
      p->association().Send(pdu);
      flood_wire_ = p->association().TakeOutput();
      flood_wire_of_ = pdu;
    }
    const size_t count = std::max<size_t>(1, 256 * 1024 / flood_wire_.size());
    std::vector<uint8_t> burst;
    burst.reserve(count * flood_wire_.size());
    for (size_t i = 0; i < count; ++i) {
      burst.insert(burst.end(), flood_wire_.begin(), flood_wire_.end());
    }
    p->SendRaw(burst);
    flooded_bytes_ += count * pdu.size();
  }
  return true;
}

void ScriptedServer::Serve(Peer& peer) {
  std::vector<iso::Event> events;
  try {
    events = peer.OnReadable();
  } catch (const std::exception&) {
    peer.Drop();
    return;
  }
  for (iso::Event& e : events) {
    switch (e.type) {
      case iso::EventType::kConnectIndication:
        std::this_thread::sleep_for(options_.association_delay);
        if (options_.refuse) {
          peer.association().Refuse(Encode(InitiateError{
              ServiceError{ErrorClass::kInitiate, error_code::kParameterCbbInsufficient, {}, {}}}));
          peer.SendRaw(peer.association().TakeOutput());
        } else {
          peer.association().Accept(options_.initiate_bytes ? *options_.initiate_bytes
                                                            : Encode(options_.initiate));
          peer.SendRaw(peer.association().TakeOutput());
        }
        break;
      case iso::EventType::kData: {
        Pdu pdu;
        try {
          pdu = Decode(e.data);
        } catch (const std::exception&) {
          peer.Abort();
          return;
        }
        script_(peer, pdu);
        break;
      }
      case iso::EventType::kReleaseIndication:
        std::this_thread::sleep_for(options_.association_delay);
        peer.association().AcceptRelease();
        peer.SendRaw(peer.association().TakeOutput());
        break;
      case iso::EventType::kAbort:
      case iso::EventType::kDisconnect:
        peer.Drop();
        return;
      default:
        break;
    }
    if (peer.gone()) return;
  }
}

}  // namespace mms::client::test
