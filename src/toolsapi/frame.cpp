#include <algorithm>
#include <limits>
#include <string_view>

#include "apperr/error.h"
#include "gateway/master.h"
#include "httpapi/body.h"
#include "httpapi/disposition.h"
#include "httpapi/respond.h"
#include "pycompat/pycompat.h"
#include "runtime/pyval/pyval.h"
#include "toolsapi/area.h"

namespace toolsapi {

using runtime::pyval::Obj;

namespace {

const httpapi::HTTPError& ErrNotJSON() {
  static const httpapi::HTTPError e(
      415,
      "Did not attempt to load JSON data because the request Content-Type was not "
      "'application/json'.");
  return e;
}

void Write(httpapi::ResponseWriter& w, Result& result) {
  if (auto* d = std::get_if<Download>(&result)) {
    w.Header().Set("Content-Disposition", d->disposition);
    httpapi::WriteBody(w, 200, d->content_type, d->body);
  } else if (auto* a = std::get_if<Answer>(&result)) {
    httpapi::WriteJSON(w, a->status, a->body);
  } else {
    httpapi::WriteJSON(w, 200, std::get<Value>(result));
  }
}

}  // namespace

httpapi::Handler Frame(Operation op) {
  return [op = std::move(op)](httpapi::ResponseWriter& w, httpapi::Request& r) {
    Result result;
    try {
      result = op(r);
    } catch (const httpapi::AbortHandler&) {
      throw;
    } catch (...) {
      auto [status, body] = ErrorBody(std::current_exception());
      httpapi::WriteJSON(w, status, body);
      return;
    }
    Write(w, result);
  };
}

std::pair<int, Value> ErrorBody(const std::exception_ptr& error) {
  const std::exception* e = apperr::Held(error);
  if (e) {
    if (const auto* h = httpapi::FindError<httpapi::HTTPError>(*e)) {
      return {h->code(), Obj({"error", h->description()})};
    }
    if (const apperr::Error* a = apperr::Find(*e)) {
      switch (a->kind()) {
        case apperr::Kind::kCoded: {
          Value details = pyjson::NewList();
          if (a->details() && !((a->details()->IsList() || a->details()->IsObject()) &&
                                !pyjson::Truthy(*a->details()))) {
            details = *a->details();
          }
          return {a->code() == "conflict" ? 409 : 400,
                  Obj({"code", a->code(), "details", details, "error", a->message()})};
        }
        case apperr::Kind::kInvalid:
        case apperr::Kind::kMissingKey:
          return {400, Obj({"error", a->message()})};
        case apperr::Kind::kUnavailable:
          return {503, Obj({"error", a->message()})};
      }
    }
  }
  return {500, Obj({"error", std::string(httpapi::kInternalErrorText)})};
}

bool IsJSON(const httpapi::Request& request) {
  auto type = httpapi::Header(request, "Content-Type");
  return type && httpapi::detail::IsJSON(*type);
}

namespace {

std::optional<Value> DecodeBody(std::string_view text) {
  try {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    if (!pycompat::IsValidUTF8(text)) return std::nullopt;
    return pyjson::Decode(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<Value> LoadJSON(httpapi::Request& request) {
  std::string bytes;
  try {
    bytes = httpapi::detail::ReadBodyLimited(request, kMaxJSONBytes);
  } catch (const httpapi::HTTPError& e) {
    // A body longer than its route takes is refused as such, not read as no JSON.
    if (e.code() == 413 && request.body_limit >= 0) throw;
    return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return DecodeBody(bytes);
}

Value SilentJSON(httpapi::Request& request) {
  if (!IsJSON(request)) return Value();
  return LoadJSON(request).value_or(Value());
}

Value StrictJSON(httpapi::Request& request) {
  if (!IsJSON(request)) throw ErrNotJSON();
  auto value = LoadJSON(request);
  if (!value) throw httpapi::ErrBadRequest();
  return std::move(*value);
}

ObjectPtr Body(httpapi::Request& request) {
  Value v = SilentJSON(request);
  if (!v.IsObject()) throw apperr::ValueError("Send a JSON object");
  return v.AsObject();
}

ObjectPtr Body(httpapi::Request& request, int64_t limit, const std::string& too_large) {
  std::optional<Value> v;
  if (IsJSON(request)) {
    std::string bytes;
    try {
      bytes = httpapi::detail::ReadBodyLimited(request, limit);
    } catch (const httpapi::HTTPError& e) {
      if (e.code() == 413) throw apperr::ValueError(too_large);
    }
    v = DecodeBody(bytes);
  }
  if (!v || !v->IsObject()) throw apperr::ValueError("Send a JSON object");
  return v->AsObject();
}

std::optional<std::string> Query(const httpapi::Request& request, std::string_view key) {
  return httpapi::Arg(request, key);
}

int64_t AfterArg(const httpapi::Request& request) {
  auto text = Query(request, "after");
  if (!text) return 0;
  Value v = pycompat::ParseInt(*text);
  if (v.IsInt()) return v.AsInt();
  return v.AsBigInt() < 0 ? std::numeric_limits<int64_t>::min()
                          : std::numeric_limits<int64_t>::max();
}

namespace {

// A whole-number query argument kept within 0 and `most`; absent gives `fallback`.
size_t WindowArg(const httpapi::Request& r, std::string_view key, size_t fallback, size_t most) {
  std::optional<std::string> text = Query(r, key);
  if (!text) return fallback;
  Value n;
  try {
    n = pycompat::ParseInt(*text);
  } catch (const apperr::Error&) {
    throw apperr::ValueError("The offset and limit are whole numbers");
  }
  if (n.IsInt()) {
    return static_cast<size_t>(std::clamp<int64_t>(n.AsInt(), 0, static_cast<int64_t>(most)));
  }
  return n.AsBigInt() < 0 ? 0 : most;
}

}  // namespace

Window PageArgs(const httpapi::Request& request) {
  return {WindowArg(request, "offset", 0, gateway::kMaxReceivedRows),
          WindowArg(request, "limit", kMaxPageRows, kMaxPageRows)};
}

ObjectPtr PageAnswer(const ListPtr& rows, size_t total, const Window& window) {
  return Obj({"points", rows, "total", static_cast<int64_t>(total), "offset",
              static_cast<int64_t>(window.offset), "limit", static_cast<int64_t>(window.limit)});
}

std::string Attachment(std::string_view name) {
  return httpapi::ContentDisposition("attachment", name);
}

}  // namespace toolsapi
