// A scripted worker for the client's tests and benchmark. Each request's op says what to do:
//   echo {value}          reply with result = value
//   delay {ms, value}     the same after ms milliseconds
//   twice {value}         two replies with the request's id, the second with result "second"
//   numeric_id            a reply whose id is the number 5
//   reply {reply}         send the reply object as given, with the request's id added
//   event {events}        each element of events as a frame of its own, then an ok reply
//   stderr {text}         write text to standard error, then an ok reply
//   bad_length            a frame header of length 0
//   not_object            a frame holding [1]
//   big {n}               reply with a text of n bytes
//   exit {code}           exit with the code at once
//   pid                   reply with the process id
//   ignore_stop           from now on, "stop" gets no reply and changes nothing
//   no_read               stop reading standard input for good
//   grow {mib, ms}        hold mib MiB more of touched memory, 1 MiB every ms (0: at once), then
//                         reply ok
//   stop                  reply ok and exit 0
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "pyjson/value.h"

namespace {

using pyjson::Object;
using pyjson::ObjectPtr;
using pyjson::Value;

bool ReadAll(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

void WriteAll(const std::string& bytes) {
  const char* p = bytes.data();
  size_t n = bytes.size();
  while (n > 0) {
    ssize_t w = ::write(1, p, n);
    if (w <= 0) std::_Exit(3);
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void WriteFrame(const std::string& body) {
  std::string frame(4, '\0');
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((body.size() >> (8 * i)) & 0xFF);
  WriteAll(frame);
  WriteAll(body);
}

void Reply(const Value& id, Value result) {
  ObjectPtr r = pyjson::NewObject();
  r->Set("id", id).Set("ok", true).Set("result", std::move(result));
  WriteFrame(pyjson::Compact(Value(r)));
}

Value Arg(const Object& req, const char* key) {
  const Value* v = req.Find(key);
  return v ? *v : Value();
}

}  // namespace

int main() {
  bool ignore_stop = false;
  for (;;) {
    char header[4];
    if (!ReadAll(0, header, 4)) return 0;
    const uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(header[0])) |
                       static_cast<uint32_t>(static_cast<unsigned char>(header[1])) << 8 |
                       static_cast<uint32_t>(static_cast<unsigned char>(header[2])) << 16 |
                       static_cast<uint32_t>(static_cast<unsigned char>(header[3])) << 24;
    std::string body(n, '\0');
    if (!ReadAll(0, body.data(), n)) return 0;
    ObjectPtr req = pyjson::Decode(body).AsObject();
    const Value id = Arg(*req, "id");
    const std::string op = Arg(*req, "op").AsString();
    if (op == "echo") {
      Reply(id, Arg(*req, "value"));
    } else if (op == "delay") {
      std::this_thread::sleep_for(std::chrono::milliseconds(Arg(*req, "ms").AsInt()));
      Reply(id, Arg(*req, "value"));
    } else if (op == "twice") {
      Reply(id, Arg(*req, "value"));
      Reply(id, Value("second"));
    } else if (op == "numeric_id") {
      Reply(Value(5), Value("numeric"));
    } else if (op == "reply") {
      ObjectPtr r = pyjson::NewObject();
      r->Set("id", id);
      for (const auto& e : Arg(*req, "reply").AsObject()->entries()) r->Set(e.key, e.value);
      WriteFrame(pyjson::Compact(Value(r)));
    } else if (op == "event") {
      for (const Value& e : *Arg(*req, "events").AsList()) WriteFrame(pyjson::Compact(e));
      Reply(id, Value(true));
    } else if (op == "stderr") {
      const std::string text = Arg(*req, "text").AsString();
      fwrite(text.data(), 1, text.size(), stderr);
      fflush(stderr);
      Reply(id, Value(true));
    } else if (op == "bad_length") {
      WriteAll(std::string(4, '\0'));
    } else if (op == "not_object") {
      WriteFrame("[1]");
    } else if (op == "big") {
      // The reply text is made once per size, so the worker's own cost stays small.
      static std::string size_text, result_text;
      const std::string n = std::to_string(Arg(*req, "n").AsInt());
      if (n != size_text) {
        size_text = n;
        result_text = pyjson::Compact(Value(std::string(std::stoul(n), 'b')));
      }
      WriteFrame("{\"id\":" + pyjson::Compact(id) + ",\"ok\":true,\"result\":" + result_text + "}");
    } else if (op == "exit") {
      std::_Exit(static_cast<int>(Arg(*req, "code").AsInt()));
    } else if (op == "pid") {
      Reply(id, Value(static_cast<int64_t>(getpid())));
    } else if (op == "ignore_stop") {
      ignore_stop = true;
      Reply(id, Value(true));
    } else if (op == "no_read") {
      Reply(id, Value(true));
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    } else if (op == "grow") {
      const int64_t ms = Arg(*req, "ms").IsInt() ? Arg(*req, "ms").AsInt() : 0;
      for (int64_t i = 0; i < Arg(*req, "mib").AsInt(); i++) {
        void* more =
            mmap(nullptr, 1 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (more == MAP_FAILED) return 2;
        std::memset(more, 1, 1 << 20);
        if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      }
      Reply(id, Value(true));
    } else if (op == "stop") {
      if (ignore_stop) continue;
      Reply(id, Value());
      return 0;
    } else {
      ObjectPtr r = pyjson::NewObject();
      r->Set("id", id).Set("ok", false).Set("error", "Unknown operation: " + op);
      WriteFrame(pyjson::Compact(Value(r)));
    }
  }
}
