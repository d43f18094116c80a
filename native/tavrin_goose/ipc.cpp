#include "tavrin_goose/ipc.h"

#include <fmt/format.h>

#include "framechannel/request_envelope.h"
#include "tavrin_goose/engine.h"

namespace tavrin_goose {
namespace {

using nlohmann::json;

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[k]) != lower(b[k])) return false;
  }
  return true;
}

std::string TypeName(const json& value) {
  if (value.is_number_float()) return "a fraction";
  if (value.is_number()) return "an integer";
  if (value.is_string()) return "a text";
  if (value.is_boolean()) return "a boolean";
  if (value.is_array()) return "a list";
  if (value.is_object()) return "an object";
  return "null";
}

[[noreturn]] void WrongType(std::string_view key, const char* wanted, const json& value) {
  throw std::runtime_error(fmt::format("\"{}\" must be {}, not {}", key, wanted, TypeName(value)));
}

std::string Text(std::string_view key, const json* value) {
  if (value == nullptr) return {};
  if (!value->is_string()) WrongType(key, "a text", *value);
  return value->get<std::string>();
}

int64_t Integer(std::string_view key, const json* value, int64_t fallback) {
  if (value == nullptr) return fallback;
  if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<int64_t>();
  if (value->is_number_unsigned()) {
    const uint64_t u = value->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) {
      throw std::runtime_error(fmt::format("\"{}\" is out of range", key));
    }
    return static_cast<int64_t>(u);
  }
  WrongType(key, "an integer", *value);
}

std::vector<std::string> TextList(std::string_view key, const json* value) {
  std::vector<std::string> texts;
  if (value == nullptr) return texts;
  if (!value->is_array()) WrongType(key, "a list of texts", *value);
  for (size_t k = 0; k < value->size(); ++k) {
    const json& item = (*value)[k];
    texts.push_back(item.is_null() ? std::string() : Text(fmt::format("{}[{}]", key, k), &item));
  }
  return texts;
}

std::vector<IED> IedList(const json& request) {
  std::vector<IED> ieds;
  const json* list = FindKey(request, "ieds");
  if (list == nullptr) return ieds;
  if (!list->is_array()) WrongType("ieds", "a list", *list);
  for (size_t k = 0; k < list->size(); ++k) {
    const json& item = (*list)[k];
    IED ied;
    if (!item.is_null()) {
      const std::string where = fmt::format("ieds[{}]", k);
      if (!item.is_object()) WrongType(where, "an object", item);
      ied.id = Text(where + ".id", FindKey(item, "id"));
      ied.gocb_refs = TextList(where + ".gocb_refs", FindKey(item, "gocb_refs"));
    }
    ieds.push_back(std::move(ied));
  }
  return ieds;
}

}  // namespace

const json* FindKey(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const json* found = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.key() == key) {
      found = &it.value();
      break;
    }
    if (EqualFold(it.key(), key)) found = &it.value();
  }
  return found != nullptr && found->is_null() ? nullptr : found;
}

std::string TextArg(const json& object, std::string_view key) {
  return Text(key, FindKey(object, key));
}

bool BoolArg(const json& object, std::string_view key, bool fallback) {
  const json* value = FindKey(object, key);
  if (value == nullptr) return fallback;
  if (!value->is_boolean()) WrongType(key, "a boolean", *value);
  return value->get<bool>();
}

int64_t IntArg(const json& object, std::string_view key, int64_t fallback) {
  return Integer(key, FindKey(object, key), fallback);
}

std::vector<std::string> TextListArg(const json& object, std::string_view key) {
  return TextList(key, FindKey(object, key));
}

Request DecodeRequest(const std::vector<uint8_t>& body) {
  Request request;
  try {
    request.body = json::parse(body.begin(), body.end());
  } catch (const json::exception& e) {
    throw std::runtime_error(e.what());
  }
  if (request.body.is_null()) request.body = json::object();
  if (!request.body.is_object()) {
    throw std::runtime_error("a request must be a JSON object, not " + TypeName(request.body));
  }
  request.version = IntArg(request.body, "version");
  request.id = TextArg(request.body, "id");
  request.op = TextArg(request.body, "op");
  return request;
}

json Dispatch(const Request& request, const Handlers& handlers) {
  if (request.version != 1) throw std::runtime_error("protocol version must be 1");
  const auto it = handlers.find(request.op);
  if (it == handlers.end()) throw std::runtime_error("unknown operation " + request.op);
  try {
    return it->second(request.body);
  } catch (const std::runtime_error&) {
    throw;
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("internal error in {}: {}", request.op, e.what()));
  } catch (...) {
    throw std::runtime_error(fmt::format("internal error in {}: unknown failure", request.op));
  }
}

std::string Serve(int in_fd, framechannel::FrameFdWriter& writer, const Handlers& handlers,
                  const std::function<void()>& stop) {
  using framechannel::FrameRead;
  std::vector<uint8_t> body;
  for (;;) {
    const FrameRead read = framechannel::ReadFrameBody(in_fd, body);
    if (read == FrameRead::kEnd || read == FrameRead::kEndAfterLength) {
      stop();
      return {};
    }
    if (read != FrameRead::kFrame) {
      stop();
      return read == FrameRead::kBadLength ? "invalid frame length" : "unexpected EOF";
    }
    Request request;
    try {
      request = DecodeRequest(body);
    } catch (const std::exception& e) {
      stop();
      return e.what();
    }
    if (request.op == "stop") {
      stop();
      return writer.Write(framechannel::DoneReply(request.id));
    }
    json reply;
    try {
      reply = framechannel::ResultReply(request.id, Dispatch(request, handlers));
    } catch (const std::exception& e) {
      reply = framechannel::ErrorReply(request.id, e.what());
    }
    if (std::string failure = writer.Write(reply); !failure.empty()) return failure;
  }
}

Handlers MakeHandlers(Engine& engine) {
  Handlers handlers;
  handlers["hello"] = [](const json&) {
    return json{{"capabilities", {"goose_engine_v1", "goose_engine_v2"}}, {"version", "2"}};
  };
  handlers["open"] = [&engine](const json& r) { return engine.Open(IedList(r)); };
  handlers["deliver"] = [&engine](const json& r) {
    engine.Deliver(IntArg(r, "port"));
    return json(true);
  };
  handlers["uplink"] = [&engine](const json& r) {
    const std::string guid = TextArg(r, "adapter_guid");
    const bool share = BoolArg(r, "share");
    // Absent or null is false: a sender that leaves it out must not share past a real device.
    const bool confirm_real = BoolArg(r, "confirm_real", false);
    return engine.SetUplink(guid, share, confirm_real);
  };
  handlers["gate"] = [&engine](const json& r) {
    const std::string ied = TextArg(r, "ied_id");
    const std::string choice = TextArg(r, "choice");
    return json{{"ied_id", ied}, {"gate", engine.Choose(ied, choice)}};
  };
  handlers["stats"] = [&engine](const json&) { return engine.Stats(); };
  return handlers;
}

}  // namespace tavrin_goose
