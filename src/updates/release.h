// What the update server's release answer must be before anything of it is believed: the signed
// answer and its verification with the trusted keys, the release record and its cleaned form,
// the rule for the web addresses a record may name, and version texts with their order. Pure
// functions of their arguments, safe from any thread.
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

#include "pyjson/value.h"

namespace updates {

// The text put in front of the payload's bytes in the signed message (22 bytes). The server's
// signer uses the same.
inline constexpr std::string_view kSigningContext = "Trevalinor release v1\n";
static_assert(kSigningContext.size() == 22);

// The lower-case host names a release page or download link may point to.
inline constexpr std::string_view kAllowedHosts[] = {"trevalinor.app", "www.trevalinor.app",
                                                     "download.trevalinor.app"};

// The largest answer body believed, inclusive.
inline constexpr size_t kMaxAnswerBytes = 16384;

// The one refusal: every reason to distrust an answer or a record. Recognise it with IsRefusal.
class Refused : public std::runtime_error {
 public:
  Refused() : std::runtime_error("release record refused") {}
};

// Key id -> 32-byte Ed25519 public key.
using Keys = std::map<std::string, std::string>;

// The cleaned record of a signed answer. Throws Refused for every reason to distrust it, and
// releasesig::UncaughtError "release answer is not an object" for JSON that is not an object.
pyjson::ObjectPtr Verify(const Keys& keys, std::string_view body);

// {version, date, min_version, notes, page, installer, portable}, or Refused.
pyjson::ObjectPtr CleanRecord(const pyjson::Value& value);

// A download entry {url, sha256}, or null for an optional entry that is absent or null.
// Throws Refused.
pyjson::Value Download(const pyjson::Value* value, bool required);

// Whether the value is a text naming an https address on an allowed host, without user, port
// (other than 0) or look-alike separators.
bool SafeURL(const pyjson::Value& value);

// The network location of an https address (after "//", up to "/", "?" or "#"), or false.
bool SplitNetloc(std::string_view text, std::string& netloc);

struct Version {
  bool valid = false;
  int major = 0, minor = 0, patch = 0;
};
// Whether the value is a version text and its three numbers. A truthy value that is not a text
// throws releasesig::UncaughtError "expected string or bytes-like object"; a falsy one is no
// version.
Version Parse(const pyjson::Value& value);

// Whether version a is newer than b (false when either is no version). Throws what Parse does.
bool IsNewer(const pyjson::Value& a, const pyjson::Value& b);

// The value of a run of decimal digits of any script.
int DigitsValue(std::string_view text);

}  // namespace updates
