#include <curl/curl.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "updates/service.h"

namespace updates {
namespace {

struct Exchange {
  HTTPResponse* response;
  size_t max_body;
  bool cut = false;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const size_t n = size * count;
  std::string& body = x->response->body;
  const size_t room = x->max_body - body.size();
  if (n > room) {
    // Enough read to recognise an oversized answer: stop the transfer here.
    body.append(data, room);
    x->cut = true;
    return 0;
  }
  body.append(data, n);
  return n;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  // A new status line (an interim answer) starts the headers again.
  if (line.rfind("HTTP/", 0) == 0) x->response->etag.reset();
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name(line.substr(0, colon));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name != "etag" || x->response->etag) return n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
    value.remove_suffix(1);
  }
  x->response->etag = std::string(value);
  return n;
}

class CurlOpener final : public Opener {
 public:
  explicit CurlOpener(std::string ca_file) : ca_file_(std::move(ca_file)) {
    static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)init;
  }

  HTTPResponse Do(const HTTPRequest& request) override {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) throw std::runtime_error("curl_easy_init failed");
    CURL* c = curl.get();
    HTTPResponse response;
    Exchange x{&response, request.max_body};
    curl_slist* headers = nullptr;
    for (const auto& [name, value] : request.headers) {
      headers = curl_slist_append(headers, (name + ": " + value).c_str());
    }
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> hold(headers, curl_slist_free_all);
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 6000L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!ca_file_.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca_file_.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);
    const CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<int>(status);
    if (rc == CURLE_WRITE_ERROR && x.cut) return response;
    if (rc != CURLE_OK) {
      // Headers arrived but the body broke off: a failed read, not a failed exchange.
      if (status != 0 && rc != CURLE_OPERATION_TIMEDOUT) {
        response.body_failed = true;
        return response;
      }
      throw std::runtime_error(curl_easy_strerror(rc));
    }
    return response;
  }

 private:
  std::string ca_file_;
};

}  // namespace

std::shared_ptr<Opener> NewCurlOpener(std::string ca_file) {
  return std::make_shared<CurlOpener>(std::move(ca_file));
}

}  // namespace updates
