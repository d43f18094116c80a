// Test helper: an Ed25519 key made by the openssl program, signing messages through it, and
// signed release answers. Tests skip when the program is missing.
#pragma once

#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/test_util.h"
#include "pyjson/value.h"
#include "releasesig/releasesig.h"
#include "updates/release.h"

namespace updates::testing {

inline bool HaveOpenSSL() { return std::system("openssl version >/dev/null 2>&1") == 0; }

// A file that cannot be opened reads as empty text; the size check in Signer's constructor relies
// on that.
inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline std::string B64URL(std::string_view raw, bool pad = false) {
  // One byte more than the text, for the NUL that EVP_EncodeBlock writes but does not count. A
  // 64-byte signature takes 4 * 22 + 1 = 89 bytes; 88 remain, or 86 once the two = are dropped.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(raw.data()),
                                static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  if (!pad) {
    while (!out.empty() && out.back() == '=') out.pop_back();
  }
  return out;
}

// Keeps its key in a temporary folder of its own. Sign reuses fixed file names there, so one
// Signer must not sign on two threads at once. While ok() is false the public key is empty.
class Signer {
 public:
  Signer() {
    key_ = dir_ / "key.pem";
    ok_ = Run("openssl genpkey -algorithm ed25519 -out '" + key_ + "'") &&
          Run("openssl pkey -in '" + key_ + "' -pubout -outform DER -out '" + (dir_ / "pub.der") +
              "'");
    if (ok_) {
      const std::string der = ReadAll(dir_ / "pub.der");
      ok_ = der.size() >= 32;
      // An Ed25519 public key in DER is a 12-byte header and then the 32 raw bytes, so the tail is
      // the key.
      if (ok_) public_ = der.substr(der.size() - 32);
    }
  }
  bool ok() const { return ok_; }
  const std::string& public_key() const { return public_; }
  std::string id() const { return releasesig::KeyID(public_); }

  // The 64-byte signature of the message.
  std::string Sign(std::string_view message) const {
    const std::string in = dir_ / "msg.bin";
    const std::string out = dir_ / "sig.bin";
    // The temporary stream closes at the end of the statement, so the message is written out
    // before openssl reads it.
    std::ofstream(in, std::ios::binary) << message;
    if (!Run("openssl pkeyutl -sign -rawin -inkey '" + key_ + "' -in '" + in + "' -out '" + out +
             "'")) {
      return {};
    }
    return ReadAll(out);
  }

  // A release answer {"payload", "signature", "kid"?} over the payload text.
  std::string Answer(const std::string& payload, const pyjson::Value& kid = pyjson::Value(),
                     bool pad = false) const {
    // The signature covers the context followed by the exact payload text, so the payload travels
    // as a string and not as a nested object.
    std::string message(kSigningContext);
    message += payload;
    auto o = pyjson::NewObject();
    o->Set("payload", payload).Set("signature", B64URL(Sign(message), pad));
    if (!kid.IsNull()) o->Set("kid", kid);
    return pyjson::Compact(o);
  }

 private:
  static bool Run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
  }
  platform::testing::TempFolder dir_;
  std::string key_;
  std::string public_;
  bool ok_ = false;
};

// A record that CleanRecord accepts, as JSON text.
inline std::string GoodRecord(const std::string& version = "1.4.0") {
  // The padding and control character around the notes give the cleaning something to remove: they
  // come out as "Faster start". The page and installer addresses keep 1.4.0 whatever version is
  // passed.
  return R"({"version": ")" + version +
         R"(", "date": "2026-12-01", "notes": "  Faster start\u001f ", "page": )"
         R"("https://trevalinor.app/releases/1.4.0", "installer": {"url": )"
         R"("https://download.trevalinor.app/t-1.4.0.msi", "sha256": ")" +
         std::string(64, 'a') + R"("}, "extra": 1})";
}

}  // namespace updates::testing
