// The update check's verification of a release answer at its size limit (16 KiB) with three
// trusted keys, the signer's key tried last; and GET /api/v1/network/adapters answering 20
// adapters of four addresses each.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <memory>
#include <string>

#include "httpapi/http.h"
#include "platformapi/area.h"
#include "releasesig/releasesig.h"
#include "updates/release.h"

namespace {

// An Ed25519 key pair: `raw` holds the 32 public bytes that go into the key list, `pkey` the
// handle used for signing. There is no destructor and a copy shares the pointer, so each key from
// NewKey needs exactly one EVP_PKEY_free.
struct Key {
  std::string raw;
  EVP_PKEY* pkey = nullptr;
};

Key NewKey() {
  Key k;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY_keygen_init(ctx);
  EVP_PKEY_keygen(ctx, &k.pkey);
  EVP_PKEY_CTX_free(ctx);
  // In and out: the call reads the room in the buffer from `n` and writes back the length it used.
  size_t n = 32;
  k.raw.resize(n);
  EVP_PKEY_get_raw_public_key(k.pkey, reinterpret_cast<unsigned char*>(k.raw.data()), &n);
  return k;
}

std::string Sign(const Key& k, const std::string& message) {
  std::string sig(64, '\0');
  size_t n = sig.size();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The digest is null because Ed25519 does its own hashing; for the same reason the message has
  // to go through the one-shot EVP_DigestSign rather than in pieces.
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, k.pkey);
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &n,
                 reinterpret_cast<const unsigned char*>(message.data()), message.size());
  EVP_MD_CTX_free(ctx);
  return sig;
}

// URL-safe base64 without padding. A 64-byte signature needs 4 * 22 + 1 = 89 bytes of room,
// encodes to 88 characters, and loses its two '=' to end at 86.
std::string B64URL(const std::string& raw) {
  // The extra byte is for the NUL that EVP_EncodeBlock writes after the text; its return value
  // leaves it out, so the resize below drops it.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(raw.data()),
                                static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

void BM_Verify16KiBThreeKeys(benchmark::State& state) {
  Key a = NewKey(), b = NewKey(), c = NewKey();
  updates::Keys keys = {{releasesig::KeyID(a.raw), a.raw},
                        {releasesig::KeyID(b.raw), b.raw},
                        {releasesig::KeyID(c.raw), c.raw}};
  // The signer is the key tried last (keys are tried in id order).
  const Key& signer = keys.rbegin()->second == a.raw ? a : keys.rbegin()->second == b.raw ? b : c;
  // Left open inside the "padding" string, so that any number of filler characters can follow
  // before the quote and brace that close it.
  std::string payload =
      R"({"version": "1.4.0", "date": "2026-12-01", "notes": "Faster start", "page": )"
      R"("https://trevalinor.app/r", "installer": {"url": "https://download.trevalinor.app/i", )"
      R"("sha256": ")" +
      std::string(64, 'a') + R"("}, "padding": ")";
  std::string body;
  for (int round = 0; round < 2; ++round) {
    // The 200 bytes are held back for what wrapping adds: the two member names, the 86-character
    // signature and a backslash before each quote in the payload.
    const size_t room = 16384 - 200 - payload.size();
    std::string p = payload + std::string(room, 'x') + "\"}";
    // The signature covers the context string followed by the payload, while the body carries the
    // payload alone.
    std::string message(updates::kSigningContext);
    message += p;
    auto o = pyjson::NewObject();
    o->Set("payload", p).Set("signature", B64URL(Sign(signer, message)));
    body = pyjson::Compact(o);
    if (body.size() <= 16384) break;
  }
  // Spaces after a JSON value are legal, so they bring the body to exactly 16384 bytes without
  // touching the signed text. The difference is unsigned, so the body must not be longer than that
  // here.
  body.append(16384 - body.size(), ' ');
  for (auto _ : state) benchmark::DoNotOptimize(updates::Verify(keys, body));
  state.counters["body_bytes"] = static_cast<double>(body.size());
  EVP_PKEY_free(a.pkey);
  EVP_PKEY_free(b.pkey);
  EVP_PKEY_free(c.pkey);
}
BENCHMARK(BM_Verify16KiBThreeKeys)->Unit(benchmark::kMicrosecond);

// A network backend with fixed data in place of the machine's adapters. Only Adapters returns
// something; the other overrides just satisfy the interface, as the benchmark drives the adapters
// route alone.
class Twenty : public platformapi::Network {
 public:
  Twenty() {
    for (int i = 0; i < 20; ++i) {
      netcfg::Adapter a;
      // Counting from 10 keeps the suffix at two digits for all twenty (10 to 29), so the last
      // GUID group has 12 digits and the MAC below has six full pairs.
      a.guid = "{0123ABCD-4567-89EF-0123-4567890000" + std::to_string(10 + i) + "}";
      a.name = "Ethernet " + std::to_string(i);
      a.description = "Intel(R) Ethernet Connection";
      a.status = "Up";
      a.index = i;
      a.mac = "00-11-22-33-44-" + std::to_string(10 + i);
      a.speed = "1 Gbps";
      a.kind = "ethernet";
      for (int k = 0; k < 4; ++k) {
        a.addresses.push_back(
            {"10." + std::to_string(i) + ".0." + std::to_string(k + 1), 24, false, "Manual"});
      }
      adapters_.push_back(a);
    }
  }
  // Ignores the refresh flag and returns a copy of the list, so that copy is part of the measured
  // time.
  std::vector<netcfg::Adapter> Adapters(bool) override { return adapters_; }
  pyjson::ObjectPtr Apply(const pyjson::Value&, const pyjson::Value&) override { return {}; }
  pyjson::ObjectPtr Cleanup(const pyjson::Value&, const pyjson::Value&) override { return {}; }
  pyjson::ObjectPtr CleanupPreview() override { return {}; }
  pyjson::ObjectPtr LeftoverAddresses() override { return {}; }
  pyjson::ObjectPtr Preview(const pyjson::Value&, const std::string&,
                            const pyjson::Value&) override {
    return {};
  }
  pyjson::ObjectPtr RemoveLeftoverAddresses(const pyjson::Value&, const pyjson::Value&) override {
    return {};
  }
  pyjson::ObjectPtr PreviewProgress() override { return {}; }

 private:
  std::vector<netcfg::Adapter> adapters_;
};

void BM_GetAdapters20(benchmark::State& state) {
  platformapi::Deps deps;
  deps.network = std::make_shared<Twenty>();
  deps.npcap = [] { return pyjson::NewObject(); };
  httpapi::Handler handler;
  for (auto& r : platformapi::Area(deps).Routes()) {
    // The handler is taken out of the route table and called directly, so neither route matching
    // nor a socket is in the measurement.
    if (r.method == "GET" && r.pattern == "/api/v1/network/adapters") handler = r.handler;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    httpapi::Request r = httpapi::NewRequest("GET", "/api/v1/network/adapters?refresh=1");
    // A new recorder per iteration keeps `bytes` at the size of one answer.
    httpapi::Recorder w;
    handler(w, r);
    bytes = w.body().size();
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_GetAdapters20)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
