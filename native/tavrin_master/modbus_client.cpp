#include "tavrin_master/modbus_client.h"

#include <poll.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "framechannel/request_envelope.h"
#include "netio/address.h"
#include "netio/error.h"
#include "netio/socket.h"
#include "scadacommon/numbers.h"

namespace tavrin_master {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using scadacommon::Rounding;

constexpr int kDefaultTimeoutMs = 3000;
// An answer whose unit, function, count or length is not what the request asked for.
constexpr const char* kMismatch =
    "The Modbus server sent an answer that does not match the request";

struct Table {
  const char* name;
  uint8_t fc;
  const char* group;
};
constexpr Table kTables[] = {{"coils", 1, "coil"},
                             {"discrete_inputs", 2, "discrete_input"},
                             {"holding_registers", 3, "holding_register"},
                             {"input_registers", 4, "input_register"}};

const Table& FindTable(const std::string& name) {
  for (const Table& t : kTables) {
    if (name == t.name) return t;
  }
  throw std::runtime_error("Unknown Modbus table " + name);
}

bool IsBitTable(const std::string& name) { return name == "coils" || name == "discrete_inputs"; }

int WordsOf(const std::string& data_type) {
  if (data_type == "bool" || data_type == "uint16" || data_type == "int16") return 1;
  if (data_type == "uint32" || data_type == "int32" || data_type == "float32") return 2;
  throw std::runtime_error("Unknown Modbus data type " + data_type);
}

// The exception code of an answer that refuses function `fc`, or nothing.
std::optional<int> ExceptionOf(const std::vector<uint8_t>& answer, uint8_t fc) {
  if (answer.size() > 1 && answer[0] == (fc | 0x80)) return answer[1];
  return std::nullopt;
}

// A failure that closed the link.
struct LinkBroken : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class ModbusLink {
 public:
  bool open() const { return socket_.is_open(); }
  void Close() { socket_.Close(); }

  void Open(const std::string& host, int64_t port, int timeout_ms, const std::string& local) {
    peer_ = host + ":" + std::to_string(port);
    const uint16_t wire_port = static_cast<uint16_t>(port);
    netio::Endpoint remote;
    try {
      remote = netio::Resolve(host, wire_port);
    } catch (const netio::Error&) {
    }
    if (remote.empty() || remote.family() != AF_INET) {
      throw std::runtime_error("The address " + host + " could not be found");
    }
    std::optional<netio::Endpoint> from;
    if (!local.empty()) {
      try {
        from = netio::ParseEndpoint(local, 0);
      } catch (const netio::Error&) {
      }
      if (!from || from->family() != AF_INET) throw NoLocal(local);
    }
    int code = 0;
    try {
      netio::TcpSocket s = netio::TcpSocket::ConnectAsync(remote, from ? &*from : nullptr);
      const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
      for (;;) {
        const netio::ConnectState state = s.CheckConnect();
        if (state == netio::ConnectState::kConnected) {
          socket_ = std::move(s);
          timeout_ms_ = timeout_ms;
          transaction_ = 0;
          return;
        }
        if (state == netio::ConnectState::kFailed) {
          code = netio::WindowsSocketCode(s.connect_error());
          break;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
          code = 10060;
          break;
        }
        pollfd p{s.fd(), POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(left.count()));
      }
    } catch (const netio::Error& e) {
      if (e.kind() == netio::ErrorKind::kBind) throw NoLocal(local);
      code = netio::WindowsSocketCode(e.sys_errno());
    }
    if (code == 10061) {
      throw std::runtime_error("Nothing is listening on " + peer_ +
                               " (the connection was refused). Check the port, and that the "
                               "Modbus server is running.");
    }
    if (code == 10049 || code == 10051 || code == 10065) {
      throw std::runtime_error("This PC cannot reach " + peer_ +
                               (local.empty() ? std::string() : " from " + local) +
                               ". Choose All networks, or the network the device is on.");
    }
    throw std::runtime_error("No answer from " + peer_ + " within " +
                             std::to_string(timeout_ms / 1000) +
                             " s. Check the address and port, and that the Modbus server "
                             "accepts this PC.");
  }

  // One request and its answer PDU. Answers with another transaction id are skipped; one with
  // this id from another unit is refused like any answer that does not match its request. The
  // whole exchange, skipped answers included, has one deadline of the time-out.
  std::vector<uint8_t> Exchange(uint8_t unit, const std::vector<uint8_t>& pdu) {
    if (!open()) throw LinkBroken("Not connected to the Modbus server; press Connect first");
    const uint16_t tid = ++transaction_;
    std::vector<uint8_t> frame = {static_cast<uint8_t>(tid >> 8),
                                  static_cast<uint8_t>(tid & 0xFF),
                                  0,
                                  0,
                                  static_cast<uint8_t>((pdu.size() + 1) >> 8),
                                  static_cast<uint8_t>((pdu.size() + 1) & 0xFF),
                                  unit};
    frame.insert(frame.end(), pdu.begin(), pdu.end());
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms_);
    if (!SendAll(frame, deadline)) Fail("The connection to " + peer_ + " is broken");
    for (;;) {
      uint8_t header[7];
      ReceiveExactly(header, 7, deadline);
      const int length = (header[4] << 8) | header[5];
      if (length < 2 || length > 254)
        Fail("The Modbus server " + peer_ + " sent a malformed frame");
      std::vector<uint8_t> answer(static_cast<size_t>(length - 1));
      ReceiveExactly(answer.data(), answer.size(), deadline);
      if (((header[0] << 8) | header[1]) != tid) continue;
      // The answer of another unit behind the same server must never be shown as this one's.
      if (header[6] != unit) {
        throw std::runtime_error(kMismatch);
      }
      return answer;
    }
  }

 private:
  static std::runtime_error NoLocal(const std::string& local) {
    return std::runtime_error("This PC has no address " + local +
                              " any more. Choose another network.");
  }

  [[noreturn]] void Fail(const std::string& text) {
    Close();
    throw LinkBroken(text);
  }

  bool SendAll(const std::vector<uint8_t>& frame, Clock::time_point deadline) {
    size_t sent = 0;
    while (sent < frame.size()) {
      const ssize_t w = socket_.Write({frame.data() + sent, frame.size() - sent});
      if (w < 0) return false;
      sent += static_cast<size_t>(w);
      if (w == 0 && !Wait(POLLOUT, deadline)) return false;
    }
    return true;
  }

  void ReceiveExactly(uint8_t* out, size_t n, Clock::time_point deadline) {
    size_t got = 0;
    while (got < n) {
      const ssize_t r = socket_.Read({out + got, n - got});
      if (r > 0) {
        got += static_cast<size_t>(r);
      } else if (r < 0 && socket_.at_end()) {
        Fail("The Modbus server " + peer_ + " closed the connection");
      } else if (r < 0 || !Wait(POLLIN, deadline)) {
        // A reset or another receive failure reads as no answer, like a time-out.
        Fail("No answer from the Modbus server " + peer_ + " in time");
      }
    }
  }

  bool Wait(short events, Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{socket_.fd(), events, 0};
    return ::poll(&p, 1, static_cast<int>(left.count())) > 0;
  }

  netio::TcpSocket socket_;
  uint16_t transaction_ = 0;
  std::string peer_;
  int timeout_ms_ = kDefaultTimeoutMs;
};

// A block read: the exception code the device answered, or the data bytes.
using BlockResult = std::variant<int, std::vector<uint8_t>>;

class ClientModbus : public ProtocolClient {
 public:
  explicit ClientModbus(const Events& events) : events_(events) {}

  json Connect(const json& settings) override {
    const std::string host = settings.at("host").get<std::string>();
    const int64_t port = settings.value("port", int64_t{502});
    unit_ = static_cast<uint8_t>(settings.value("unit_id", int64_t{1}) & 0xFF);
    peer_ = PeerName(host, port);
    events_.EmitLink("connecting", "Connecting to " + peer_);
    const std::string local = settings.value("local", std::string());
    int64_t timeout_ms = settings.value("timeout_ms", int64_t{kDefaultTimeoutMs});
    // Without a positive limit a silent server would hold the main thread for ever.
    if (timeout_ms <= 0) timeout_ms = kDefaultTimeoutMs;
    if (timeout_ms > 86'400'000) timeout_ms = 86'400'000;
    link_.Open(host, port, static_cast<int>(timeout_ms), local);
    events_.EmitLink("open", "Connected to " + peer_);
    return json{{"host", host}, {"port", port}, {"unit_id", unit_}};
  }

  json Interrogate(const json&) override {
    throw std::runtime_error(
        "Modbus has no interrogation: Trevalinor reads the ranges you list, or use Find "
        "registers");
  }

  json Poll(const json& request) override {
    json records = json::array();
    json failed = json::array();
    int n = 0;
    for (const json& range : request.at("ranges")) {
      ++n;
      std::string refusal = Guarded([&] {
        std::lock_guard lock(mu_);
        return ReadRange(range, records);
      });
      if (!refusal.empty()) failed.push_back(json{{"range", n}, {"text", refusal}});
    }
    const size_t count = records.size();
    events_.EmitValues(records);
    return json{{"values", count}, {"failed", failed}};
  }

  json Command(const json& request) override {
    const std::string kind = request.at("kind").get<std::string>();
    const json& address_json = request.at("address");
    const double value = request.at("value").get<double>();
    const double address_number = address_json.get<double>();
    // Only the low 16 bits go on the wire: an address past 65535 would operate another one.
    if (!(address_number >= 0 && address_number <= 65535) ||
        address_number != std::floor(address_number)) {
      throw std::runtime_error("The address must be a whole number from 0 to 65535");
    }
    const uint16_t address = static_cast<uint16_t>(address_number);
    const bool little = request.value("word_order", std::string("big")) == "little";
    std::vector<uint8_t> pdu;
    auto put16 = [&pdu](uint16_t w) {
      pdu.push_back(static_cast<uint8_t>(w >> 8));
      pdu.push_back(static_cast<uint8_t>(w & 0xFF));
    };
    if (kind == "coil") {
      pdu = {5};
      put16(address);
      pdu.push_back(value != 0 ? 0xFF : 0x00);
      pdu.push_back(0);
    } else if (kind == "register") {
      pdu = {6};
      put16(address);
      put16(static_cast<uint16_t>(scadacommon::SaturatingInt32(value, Rounding::kTowardZero)));
    } else if (kind == "registers_int32" || kind == "registers_float") {
      const uint32_t bits =
          kind == "registers_int32"
              ? static_cast<uint32_t>(scadacommon::SaturatingInt32(value, Rounding::kTowardZero))
              : std::bit_cast<uint32_t>(static_cast<float>(value));
      pdu = {16};
      put16(address);
      pdu.insert(pdu.end(), {0, 2, 4});
      put16(static_cast<uint16_t>(little ? bits & 0xFFFF : bits >> 16));
      put16(static_cast<uint16_t>(little ? bits >> 16 : bits & 0xFFFF));
    } else {
      throw std::runtime_error("Unknown Modbus write " + kind);
    }
    const std::string fc = "FC" + std::to_string(pdu[0]);
    events_.EmitTraffic("tx", peer_, fc + " write " + kind + " address " + std::to_string(address));
    const std::vector<uint8_t> answer = Guarded([&] {
      std::lock_guard lock(mu_);
      return link_.Exchange(unit_, pdu);
    });
    bool ok = false;
    std::string text;
    // A write is confirmed by its echo: the address and value (FC5, FC6) or the address and
    // count (FC16) of the request, and nothing else. Any other answer confirmed another write
    // or none.
    const std::vector<uint8_t> echo(pdu.begin(), pdu.begin() + 5);
    if (const std::optional<int> code = ExceptionOf(answer, pdu[0])) {
      text = "refused: " + ExceptionText(*code);
    } else if (answer == echo) {
      ok = true;
      text = "the device confirmed the write";
    } else if (answer.empty() || (answer.size() == 1 && answer[0] != pdu[0])) {
      text = "no answer";
    } else {
      throw std::runtime_error(kMismatch);
    }
    events_.EmitTraffic("rx", peer_, fc + " " + text);
    return json{{"ok", ok},
                {"steps", json::array({json{{"step", "write"}, {"ok", ok}, {"text", text}}})}};
  }

  json Probe(const json& request) override {
    const std::string table = request.at("table").get<std::string>();
    const int64_t start = framechannel::TruncatedInt64(request.at("start"));
    const int64_t end = framechannel::TruncatedInt64(request.at("end"));
    if (start < 0 || end > 65535 || end < start || end - start >= 10000) {
      throw std::runtime_error("Find registers checks 1 to 10000 addresses from 0 to 65535");
    }
    const int64_t block = IsBitTable(table) ? 2000 : 125;
    events_.EmitTraffic(
        "info", peer_,
        "Find registers: " + table + " " + std::to_string(start) + " to " + std::to_string(end));
    found_ = json::array();
    requests_ = 0;
    stop_ = false;
    int64_t remaining = end - start + 1;
    int64_t position = start;
    while (!stop_) {
      ScanBlock(table, position, std::min(remaining, block));
      remaining -= block;
      position += block;
      if (position > end) break;
    }
    const bool stopped = stop_;
    events_.EmitTraffic(
        "info", peer_,
        std::string(stopped ? "Find registers stopped: " : "Find registers done: ") +
            std::to_string(found_.size()) + " ranges answer, " + std::to_string(requests_) +
            " requests");
    json result{{"found", found_}, {"requests", requests_}};
    if (stopped) result["stopped"] = true;
    return result;
  }

  void StopProbe() override { stop_.exchange(true); }

  void Disconnect() override {
    if (!link_.open()) return;
    link_.Close();
    events_.EmitLink("closed", "Disconnected by you");
  }

 private:
  // Runs one exchange step; a failure that closed the link is reported once as "closed".
  template <typename F>
  auto Guarded(F&& step) -> decltype(step()) {
    try {
      return step();
    } catch (const std::runtime_error& e) {
      if (!link_.open()) events_.EmitLink("closed", e.what());
      throw;
    }
  }

  BlockResult ReadBlock(const std::string& table, int64_t start, int64_t quantity) {
    const Table& t = FindTable(table);
    const std::vector<uint8_t> pdu = {
        t.fc, static_cast<uint8_t>((start >> 8) & 0xFF), static_cast<uint8_t>(start & 0xFF),
        static_cast<uint8_t>((quantity >> 8) & 0xFF), static_cast<uint8_t>(quantity & 0xFF)};
    std::vector<uint8_t> answer = link_.Exchange(unit_, pdu);
    if (const std::optional<int> code = ExceptionOf(answer, t.fc)) return *code;
    const size_t expected =
        t.fc >= 3 ? static_cast<size_t>(quantity) * 2 : static_cast<size_t>(quantity + 7) / 8;
    if (answer.size() < 2 || answer[0] != t.fc || answer[1] != (expected & 0xFF) ||
        answer.size() != expected + 2) {
      throw std::runtime_error(kMismatch);
    }
    return std::vector<uint8_t>(answer.begin() + 2, answer.end());
  }

  // Appends the range's records; returns the device's refusal, empty when it answered.
  std::string ReadRange(const json& range, json& records) {
    const std::string table = range.at("table").get<std::string>();
    const Table& t = FindTable(table);
    const bool bits = IsBitTable(table);
    const std::string type = range.value("data_type", std::string(bits ? "bool" : "uint16"));
    const int words = WordsOf(type);
    if (bits && type != "bool") {
      throw std::runtime_error("Coils and discrete inputs are read as bool");
    }
    const int64_t start = framechannel::TruncatedInt64(range.at("start"));
    const int64_t count = framechannel::TruncatedInt64(range.at("count"));
    const BlockResult block = ReadBlock(table, start, count * words);
    const std::string refusal =
        std::holds_alternative<int>(block) ? ExceptionText(std::get<int>(block)) : std::string();
    const bool little = range.value("word_order", std::string("big")) == "little";
    const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    const std::vector<uint8_t>* data = std::get_if<std::vector<uint8_t>>(&block);
    for (int64_t i = 0; i < count; ++i) {
      json value = nullptr;
      int quality = 1;
      if (data) {
        quality = 0;
        value = Decode(*data, type, i, words, little);
      }
      records.push_back(
          ValueRecord(t.group, type, start + i * words, value, quality, now_ms, "polled"));
    }
    return refusal;
  }

  // Never reads past the answer: what it does not hold decodes as null.
  static json Decode(const std::vector<uint8_t>& data, const std::string& type, int64_t i,
                     int words, bool little) {
    if (type == "bool") {
      const size_t byte = static_cast<size_t>(i / 8);
      if (byte >= data.size()) return nullptr;
      return (data[byte] >> (i % 8)) & 1;
    }
    const size_t at = static_cast<size_t>(2 * i * words);
    if (at + 2 * static_cast<size_t>(words) > data.size()) return nullptr;
    const uint16_t first = static_cast<uint16_t>((data[at] << 8) | data[at + 1]);
    if (type == "uint16") return static_cast<double>(first);
    if (type == "int16") return static_cast<double>(static_cast<int16_t>(first));
    const uint16_t second = static_cast<uint16_t>((data[at + 2] << 8) | data[at + 3]);
    const uint32_t bits =
        little ? (uint32_t{second} << 16) | first : (uint32_t{first} << 16) | second;
    if (type == "uint32") return static_cast<double>(bits);
    if (type == "int32") return static_cast<double>(static_cast<int32_t>(bits));
    return static_cast<double>(std::bit_cast<float>(bits));
  }

  void ScanBlock(const std::string& table, int64_t first, int64_t quantity) {
    if (stop_) return;
    if (requests_ > 0)
      std::this_thread::sleep_until(last_request_ + std::chrono::milliseconds(100));
    last_request_ = Clock::now();
    ++requests_;
    events_.Emit(json{{"event", "master_probe"}, {"address", first}, {"requests", requests_}});
    const BlockResult block = Guarded([&] {
      std::lock_guard lock(mu_);
      return ReadBlock(table, first, quantity);
    });
    if (std::holds_alternative<std::vector<uint8_t>>(block)) {
      if (!found_.empty()) {
        json& last = found_.back();
        if (last["start"].get<int64_t>() + last["count"].get<int64_t>() == first) {
          last["count"] = last["count"].get<int64_t>() + quantity;
          return;
        }
      }
      found_.push_back(json{{"table", table}, {"start", first}, {"count", quantity}});
      return;
    }
    if (std::get<int>(block) == 1) {
      throw std::runtime_error("The server does not support reading " + table);
    }
    if (quantity > 16) {
      ScanBlock(table, first, quantity / 2);
      ScanBlock(table, first + quantity / 2, quantity - quantity / 2);
    } else if (quantity >= 2) {
      for (int64_t a = first; a < first + quantity; ++a) ScanBlock(table, a, 1);
    }
  }

  const Events& events_;
  ModbusLink link_;
  uint8_t unit_ = 1;
  std::string peer_;
  json found_ = json::array();
  int32_t requests_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  Clock::time_point last_request_{};
};

}  // namespace

std::string ExceptionText(int code) {
  switch (code) {
    case 1:
      return "illegal function (the server does not support this request)";
    case 2:
      return "illegal data address (no such address)";
    case 3:
      return "illegal data value";
    case 4:
      return "server device failure";
    case 5:
      return "acknowledge (still working)";
    case 6:
      return "server device busy";
    case 10:
      return "gateway path unavailable";
    case 11:
      return "gateway target device failed to respond";
    default:
      return "exception " + std::to_string(code);
  }
}

std::unique_ptr<ProtocolClient> MakeModbusClient(const Events& events) {
  return std::make_unique<ClientModbus>(events);
}

}  // namespace tavrin_master
