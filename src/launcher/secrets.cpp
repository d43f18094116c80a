#include "launcher/secrets.h"

#include <openssl/evp.h>

#include <algorithm>

#include "base/hex.h"
#include "base/random.h"

namespace launcher {

std::string LaunchToken() {
  std::string bytes = base::RandomBytes(32);
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  text.resize(static_cast<size_t>(n));
  while (!text.empty() && text.back() == '=') text.pop_back();
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  return text;
}

std::string SecretKey() { return base::HexLower(base::RandomBytes(32)); }

}  // namespace launcher
