#include "store/xsd/client.h"

#include <fmt/core.h>
#include <libxml/xmlversion.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace store::xsd::detail {
namespace {

constexpr std::string_view kCapability = "xsd_validate_v1";

apperr::Error Unexpected(std::string_view inner) {
  return apperr::RuntimeError(fmt::format(
      "SCL schema validation is not available: the tavrin_xsd helper answered unexpectedly ({}). "
      "Reinstall Trevalinor.",
      inner));
}

// Reads n bytes; the number read before the end of the stream. Throws FrameError with the
// system's text on a read error.
size_t ReadFull(int fd, char* out, size_t n, std::string_view what) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, out + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw FrameError(fmt::format("{}{}", what, std::strerror(errno)));
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

// Typed access to the members of a decoded reply; a member that is absent or null counts as
// absent, any other wrong type throws std::runtime_error naming the member.
class Fields {
 public:
  explicit Fields(const pyjson::Value& value) : object_(value.GetObject()) {
    if (object_ == nullptr) throw std::runtime_error("not a JSON object");
  }
  const pyjson::Value* Find(std::string_view key) const {
    const pyjson::Value* v = object_->Find(key);
    return v == nullptr || v->IsNull() ? nullptr : v;
  }
  std::string Text(std::string_view key) const {
    const pyjson::Value* v = Find(key);
    if (v == nullptr) return {};
    if (!v->IsString()) throw std::runtime_error(fmt::format("{} is not a text", key));
    return v->AsString();
  }
  std::optional<int64_t> Integer(std::string_view key) const {
    const pyjson::Value* v = Find(key);
    if (v == nullptr) return std::nullopt;
    if (!v->IsInt()) throw std::runtime_error(fmt::format("{} is not a 64-bit integer", key));
    return v->AsInt();
  }
  bool Bool(std::string_view key) const {
    const pyjson::Value* v = Find(key);
    if (v == nullptr) return false;
    if (!v->IsBool()) throw std::runtime_error(fmt::format("{} is not a boolean", key));
    return v->AsBool();
  }
  const pyjson::List* List(std::string_view key) const {
    const pyjson::Value* v = Find(key);
    if (v == nullptr) return nullptr;
    if (!v->IsList()) throw std::runtime_error(fmt::format("{} is not a list", key));
    return v->GetList();
  }

 private:
  const pyjson::Object* object_;
};

struct HelloResult {
  int64_t protocol = 0;
  std::vector<std::string> capabilities;
  std::string libxml2;
  std::string libxml2_compiled;
  std::string build;
};

HelloResult ReadHello(const std::optional<pyjson::Value>& result) {
  if (!result) throw std::runtime_error("the reply has no result");
  const Fields f(*result);
  HelloResult hello;
  hello.protocol = f.Integer("protocol").value_or(0);
  if (const pyjson::List* list = f.List("capabilities")) {
    for (const auto& c : *list) {
      if (!c.IsString()) throw std::runtime_error("capabilities is not a list of texts");
      hello.capabilities.push_back(c.AsString());
    }
  }
  hello.libxml2 = f.Text("libxml2");
  hello.libxml2_compiled = f.Text("libxml2_compiled");
  hello.build = f.Text("build");
  f.Integer("parse_options");
  return hello;
}

struct ValidateResult {
  bool doctype = false;
  std::string status;
  struct Entry {
    std::optional<int64_t> line;
    std::optional<std::string> message;
  };
  std::vector<Entry> errors;
};

ValidateResult ReadValidate(const std::optional<pyjson::Value>& result) {
  if (!result) throw std::runtime_error("the reply has no result");
  const Fields f(*result);
  ValidateResult out;
  f.Text("phase");
  out.doctype = f.Bool("doctype");
  out.status = f.Text("status");
  f.Integer("error_count");
  if (const pyjson::List* list = f.List("errors")) {
    for (const auto& item : *list) {
      ValidateResult::Entry entry;
      if (!item.IsNull()) {
        const Fields e(item);
        entry.line = e.Integer("line");
        if (e.Find("message")) entry.message = e.Text("message");
      }
      out.errors.push_back(std::move(entry));
    }
  }
  return out;
}

}  // namespace

std::string_view RequiredLibxml2() { return LIBXML_DOTTED_VERSION; }

std::string EncodeFrame(std::string_view body) {
  if (body.empty() || body.size() > kMaxFrame) {
    throw FrameError(fmt::format("frame of {} bytes is outside the 16 MiB limit", body.size()));
  }
  std::string out;
  out.reserve(4 + body.size());
  const auto n = static_cast<uint32_t>(body.size());
  for (int k = 0; k < 4; ++k) out += static_cast<char>((n >> (8 * k)) & 0xFF);
  out += body;
  return out;
}

std::optional<std::string> ReadFrame(int fd) {
  char header[4];
  const size_t got = ReadFull(fd, header, 4, "truncated frame header: ");
  if (got == 0) return std::nullopt;
  if (got < 4) throw FrameError("truncated frame header");
  uint32_t n = 0;
  for (int k = 3; k >= 0; --k) n = n << 8 | static_cast<unsigned char>(header[k]);
  if (n == 0 || n > kMaxFrame) throw FrameError(fmt::format("invalid frame length {}", n));
  std::string body(n, '\0');
  if (ReadFull(fd, body.data(), n, "truncated frame: ") < n) {
    throw FrameError("truncated frame: unexpected EOF");
  }
  return body;
}

void Tail::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (bytes.size() >= limit_) {
    data_.assign(bytes.substr(bytes.size() - limit_));
    return;
  }
  data_ += bytes;
  if (data_.size() > limit_) data_.erase(0, data_.size() - limit_);
}

std::string Tail::LastLine() const {
  std::lock_guard lock(mu_);
  std::string_view text = data_;
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  const size_t nl = text.rfind('\n');
  return std::string(nl == std::string_view::npos ? text : text.substr(nl + 1));
}

std::string Tail::Data() const {
  std::lock_guard lock(mu_);
  return data_;
}

Response DecodeResponse(std::string_view body) {
  const pyjson::Value value = pyjson::Decode(body);
  const Fields f(value);
  Response r;
  r.id = f.Text("id");
  r.ok = f.Bool("ok");
  if (const pyjson::Value* result = f.Find("result")) r.result = *result;
  r.error = f.Text("error");
  return r;
}

void CheckHello(const std::optional<pyjson::Value>& result, std::string_view expected_build) {
  HelloResult hello;
  try {
    hello = ReadHello(result);
  } catch (const std::exception& e) {
    throw Unexpected(fmt::format("hello: {}", e.what()));
  }
  if (hello.protocol != 1 || std::find(hello.capabilities.begin(), hello.capabilities.end(),
                                       kCapability) == hello.capabilities.end()) {
    throw Unexpected(fmt::format("protocol {} without {}", hello.protocol, kCapability));
  }
  const std::string_view required = RequiredLibxml2();
  if (hello.libxml2 != required || hello.libxml2_compiled != required) {
    const std::string& shown = hello.libxml2 != required ? hello.libxml2 : hello.libxml2_compiled;
    throw apperr::RuntimeError(fmt::format(
        "SCL schema validation is not available: the tavrin_xsd helper uses libxml2 {}, but "
        "Trevalinor needs libxml2 {} for identical results. Reinstall Trevalinor.",
        Quote(shown), required));
  }
  if (!expected_build.empty() && hello.build != expected_build) {
    throw apperr::RuntimeError(fmt::format(
        "SCL schema validation is not available: the tavrin_xsd helper belongs to another "
        "Trevalinor build ({}, expected {}). Reinstall Trevalinor.",
        Quote(hello.build), Quote(expected_build)));
  }
}

Outcome DecodeOutcome(const std::optional<pyjson::Value>& result) {
  ValidateResult r;
  try {
    r = ReadValidate(result);
  } catch (const std::exception& e) {
    throw Unexpected(fmt::format("validate: {}", e.what()));
  }
  Outcome out;
  if (r.doctype) {
    out.doctype = true;
    return out;
  }
  if (r.status != "valid" && r.status != "invalid") {
    throw Unexpected(fmt::format("validate status {}", Quote(r.status)));
  }
  if (r.errors.size() > kMaxErrors) {
    throw Unexpected(fmt::format("{} errors, more than {}", r.errors.size(), kMaxErrors));
  }
  out.status = r.status;
  out.errors.reserve(r.errors.size());
  for (auto& e : r.errors) {
    if (!e.line || !e.message) throw Unexpected("validate error without line or message");
    out.errors.push_back({*e.line, std::move(*e.message)});
  }
  return out;
}

apperr::Error ErrTimeout(Duration timeout) {
  return apperr::RuntimeError(fmt::format(
      "SCL schema validation took longer than {} seconds and was stopped. Try again; if it "
      "repeats, restart Trevalinor.",
      std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
}

namespace {

// "" for exit code 0, otherwise a report such as "exit status 1" or "signal: Killed".
std::string ExitReport(const platform::ExitStatus& exit) {
  if (exit.Signaled()) return fmt::format("signal: {}", ::strsignal(exit.signal));
  return exit.code == 0 ? std::string() : fmt::format("exit status {}", exit.code);
}

}  // namespace

Process::Process(std::unique_ptr<platform::PipedChild> child)
    : child_(std::move(child)), pending_(std::in_place) {}

std::shared_ptr<Process> Process::Start(const std::string& path) {
  std::shared_ptr<Process> p(new Process(platform::PipedChild::Start({path})));
  Process* raw = p.get();
  p->copier_ = std::jthread([raw] {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(raw->child_->ErrorFD(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      raw->stderr_.Write(std::string_view(buffer, static_cast<size_t>(n)));
    }
  });
  p->reader_ = std::jthread([raw] { raw->Read(); });
  return p;
}

Process::~Process() {
  child_->Kill();
  if (reader_.joinable()) reader_.join();
  if (copier_.joinable()) copier_.join();
}

void Process::Read() {
  std::string reason;
  try {
    for (;;) {
      std::optional<std::string> frame = ReadFrame(child_->OutputFD());
      if (!frame) {
        reason = "the helper closed its output";
        break;
      }
      Response reply;
      try {
        reply = DecodeResponse(*frame);
      } catch (const std::exception& e) {
        reason = fmt::format("unreadable reply: {}", e.what());
        break;
      }
      std::shared_ptr<ReplyQueue> queue;
      {
        std::lock_guard lock(mu_);
        if (auto it = pending_->find(reply.id); it != pending_->end()) {
          queue = std::move(it->second);
          pending_->erase(it);
        }
      }
      // A reply nobody waits for (given up after a time-out, or a second one) is dropped.
      if (queue) queue->TryPush(std::move(reply));
    }
  } catch (const std::exception& e) {
    reason = e.what();
  }
  child_->Kill();
  const std::string exit = ExitReport(child_->Wait());
  copier_.join();
  if (!exit.empty()) reason += "; " + exit;
  if (const std::string line = stderr_.LastLine(); !line.empty()) reason += "; " + line;
  std::map<std::string, std::shared_ptr<ReplyQueue>> waiting;
  {
    std::lock_guard lock(mu_);
    failure_ = reason;
    waiting = std::move(*pending_);
    pending_.reset();
  }
  done_.Set();
  // Closing a queue wakes its waiter, which then finds the process ended.
  for (auto& entry : waiting) entry.second->Close();
}

void Process::Forget(const std::string& id) {
  std::lock_guard lock(mu_);
  if (pending_) pending_->erase(id);
}

apperr::Error Process::Ended() const {
  std::lock_guard lock(mu_);
  return apperr::RuntimeError(fmt::format(
      "The tavrin_xsd helper stopped during SCL schema validation ({}). Try again; the helper "
      "restarts by itself.",
      failure_));
}

std::optional<pyjson::Value> Process::Request(Duration timeout, const std::string& op,
                                              const std::string& schema_path,
                                              const std::string& source_path) {
  const auto deadline = ReplyQueue::Clock::now() + timeout;
  const std::string id = std::to_string(next_id_.fetch_add(1) + 1);
  auto request = pyjson::NewObjectSize(5);
  request->Set("version", 1).Set("id", id).Set("op", op);
  if (!schema_path.empty()) request->Set("schema_path", schema_path);
  if (!source_path.empty()) request->Set("source_path", source_path);
  auto queue = std::make_shared<ReplyQueue>(1);
  bool ended;
  {
    std::lock_guard lock(mu_);
    ended = !pending_;
    if (!ended) (*pending_)[id] = queue;
  }
  if (ended) throw Ended();
  bool written;
  {
    std::lock_guard lock(write_mu_);
    try {
      written = !child_->WriteInput(EncodeFrame(pyjson::Compact(request)));
    } catch (const FrameError&) {
      written = false;
    }
  }
  if (!written) {
    Forget(id);
    Kill();
    WaitDone();
    throw Ended();
  }
  std::optional<Response> reply = queue->PopUntil(deadline);
  if (!reply) {
    if (queue->Closed()) throw Ended();
    Forget(id);
    throw RequestTimeout();
  }
  if (!reply->ok) {
    throw apperr::RuntimeError("SCL schema validation failed in the tavrin_xsd helper: " +
                               reply->error);
  }
  return std::move(reply->result);
}

void Process::Stop(Duration grace) {
  if (!Done()) {
    try {
      Request(grace, "stop");
    } catch (const std::exception&) {
      // The worker is made to end below either way.
    }
    {
      std::lock_guard lock(write_mu_);
      child_->CloseInput();
    }
    if (!done_.WaitFor(grace)) Kill();
  }
  WaitDone();
}

Outcome Client::Validate(std::string_view source, const std::string& schema_path) {
  std::lock_guard turn(turn_);
  const std::shared_ptr<Process> proc = Running();
  const std::string work_file = config_.work->Write(source);
  struct Remove {
    const std::string& path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove{work_file};
  std::optional<pyjson::Value> result;
  try {
    result = proc->Request(config_.timeout, "validate", schema_path, work_file);
  } catch (const RequestTimeout&) {
    proc->Kill();
    proc->WaitDone();
    throw ErrTimeout(config_.timeout);
  }
  return DecodeOutcome(result);
}

std::shared_ptr<Process> Client::Running() {
  std::lock_guard lock(mu_);
  if (closed_) {
    throw apperr::RuntimeError(
        "SCL schema validation is not available because Trevalinor is closing.");
  }
  if (proc_ && !proc_->Done()) return proc_;
  proc_.reset();
  struct stat st;
  if (::stat(config_.path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    throw apperr::RuntimeError(
        "SCL schema validation is not available: the tavrin_xsd helper is missing. Reinstall "
        "Trevalinor.");
  }
  std::shared_ptr<Process> proc;
  try {
    proc = Process::Start(config_.path);
  } catch (const std::system_error& e) {
    throw apperr::RuntimeError(
        fmt::format("SCL schema validation is not available: the tavrin_xsd helper could not "
                    "start ({}). Reinstall Trevalinor if this repeats.",
                    e.what()));
  }
  ++starts_;
  try {
    std::optional<pyjson::Value> hello;
    try {
      hello = proc->Request(config_.hello_timeout, "hello");
    } catch (const RequestTimeout&) {
      throw Unexpected("no answer to hello");
    }
    CheckHello(hello, config_.expected_build);
  } catch (...) {
    proc->Kill();
    proc->WaitDone();
    throw;
  }
  proc_ = proc;
  return proc;
}

void Client::Close() {
  std::shared_ptr<Process> proc;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    proc = std::move(proc_);
  }
  if (proc) proc->Stop(config_.stop_grace);
}

int64_t Client::StartCount() const {
  std::lock_guard lock(mu_);
  return starts_;
}

}  // namespace store::xsd::detail
