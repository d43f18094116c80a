// A stand-in for tavrin_xsd that speaks its frames and misbehaves on request. The switches come
// from the environment variable TRV_FAKE_XSD, separated by commas:
//   libxml2=V, compiled=V, build=B, protocol=N   what hello reports
//   hang_hello                                   never answer hello
//   zero_frame                                   answer validate with a frame of length 0
//   garbage                                      answer validate with a frame that is not JSON
//   errors=N                                     answer validate with N errors
//   crash                                        on validate, write 3000 bytes and a last line to
//                                                standard error and exit with code 3
//   slow=MS                                      wait MS milliseconds before answering validate
//   doctype                                      report a DOCTYPE
//   echo                                         one error whose message is the source's bytes
//   log=PATH                                     append "<id> <op>" for every request to PATH
// Every request's id must continue the sequence "1", "2", ...; validate needs an absolute,
// readable source_path and a schema_path.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "pyjson/value.h"
#include "store/xsd/client.h"

namespace {

using store::xsd::detail::EncodeFrame;

std::map<std::string, std::string> Switches() {
  std::map<std::string, std::string> out;
  const char* env = std::getenv("TRV_FAKE_XSD");
  std::string_view list = env ? env : "";
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    const size_t eq = item.find('=');
    out[std::string(item.substr(0, eq))] =
        eq == std::string_view::npos ? "" : std::string(item.substr(eq + 1));
  }
  return out;
}

void WriteRaw(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(1, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::exit(1);
    done += static_cast<size_t>(n);
  }
}

void Reply(const std::string& id, std::optional<pyjson::Value> result,
           std::optional<std::string> error = std::nullopt) {
  auto reply = pyjson::NewObject();
  reply->Set("id", id).Set("ok", !error.has_value());
  if (result) reply->Set("result", *result);
  if (error) reply->Set("error", *error);
  WriteRaw(EncodeFrame(pyjson::Compact(reply)));
}

pyjson::Value Hello(const std::map<std::string, std::string>& sw) {
  auto get = [&](const char* key, std::string fallback) {
    auto it = sw.find(key);
    return it == sw.end() ? fallback : it->second;
  };
  const std::string required(store::xsd::detail::RequiredLibxml2());
  auto hello = pyjson::NewObject();
  hello->Set("protocol", std::stoll(get("protocol", "1")))
      .Set("capabilities", pyjson::NewList({pyjson::Value("xsd_validate_v1")}))
      .Set("libxml2", get("libxml2", required))
      .Set("libxml2_compiled", get("compiled", required))
      .Set("build", get("build", "trevalinor-test"))
      .Set("parse_options", 4278272);
  return hello;
}

pyjson::Value Validate(const std::map<std::string, std::string>& sw, const std::string& source) {
  auto result = pyjson::NewObject();
  if (sw.count("doctype")) {
    result->Set("phase", "parse").Set("doctype", true);
    return result;
  }
  auto errors = pyjson::NewList();
  int count = sw.count("errors") ? std::stoi(sw.at("errors")) : 0;
  for (int i = 0; i < count; ++i) {
    auto e = pyjson::NewObject();
    e->Set("line", i + 1).Set("message", "error " + std::to_string(i + 1));
    errors->push_back(e);
  }
  if (sw.count("echo")) {
    auto e = pyjson::NewObject();
    e->Set("line", 1).Set("message", source);
    errors->push_back(e);
  }
  result->Set("phase", "schema")
      .Set("doctype", false)
      .Set("status", errors->empty() ? "valid" : "invalid")
      .Set("error_count", static_cast<int64_t>(errors->size()))
      .Set("errors", errors);
  return result;
}

}  // namespace

int main() {
  const auto sw = Switches();
  uint64_t expected = 0;
  for (;;) {
    std::optional<std::string> frame;
    try {
      frame = store::xsd::detail::ReadFrame(0);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "fake: %s\n", e.what());
      return 1;
    }
    if (!frame) return 0;
    const pyjson::Value request = pyjson::Decode(*frame);
    const pyjson::Object& r = *request.GetObject();
    const std::string id = r.Find("id")->AsString();
    const std::string op = r.Find("op")->AsString();
    if (sw.count("log")) std::ofstream(sw.at("log"), std::ios::app) << id << ' ' << op << '\n';
    if (id != std::to_string(++expected)) {
      Reply(id, std::nullopt, "unexpected id " + id);
      continue;
    }
    if (op == "stop") {
      Reply(id, std::nullopt);
      return 0;
    }
    if (op == "hello") {
      if (sw.count("hang_hello")) {
        for (;;) ::pause();
      }
      Reply(id, Hello(sw));
      continue;
    }
    const pyjson::Value* source_path = r.Find("source_path");
    if (!source_path || !r.Find("schema_path") || source_path->AsString().front() != '/') {
      Reply(id, std::nullopt, "validate needs source_path and schema_path");
      continue;
    }
    std::ifstream in(source_path->AsString(), std::ios::binary);
    if (!in) {
      Reply(id, std::nullopt, "The source file of the validate request could not be opened");
      continue;
    }
    const std::string source((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
    if (sw.count("slow")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(sw.at("slow"))));
    }
    if (sw.count("zero_frame")) {
      WriteRaw(std::string(4, '\0'));
      continue;
    }
    if (sw.count("garbage")) {
      WriteRaw(EncodeFrame("not json"));
      continue;
    }
    if (sw.count("crash")) {
      std::fputs((std::string(3000, 'x') + "\nfake: crashed on purpose\n").c_str(), stderr);
      std::fflush(stderr);
      return 3;
    }
    Reply(id, Validate(sw, source));
  }
}
