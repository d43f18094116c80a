// Test helper: a project archive made to unpack to much more than its own size.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include "project/stored.h"
#include "pyjson/value.h"
#include "store/archive/decode.h"
#include "store/archive/encoder.h"

namespace project::testing {

// The archive with its one SCL text made `text_bytes` long by a comment of one letter after its
// XML declaration (its IEDs naming the text by its new digest): deflated, a text of 100 MiB
// takes about 0.1 MB of the archive.
inline std::string WithLongComment(std::string_view archive, size_t text_bytes) {
  const pyjson::ObjectPtr doc = store::archive::Decode(archive);
  pyjson::Object& sources = *doc->Find("scl_sources")->AsObject();
  const std::string old_key = sources.entries().front().key;
  std::string text = sources.entries().front().value.AsString();
  const size_t letters = text_bytes - std::min(text_bytes, text.size() + 7);
  text.insert(text.find("?>") + 2, "<!--" + std::string(letters, 'a') + "-->");
  const std::string key = SourceDigest(text);
  sources.Delete(old_key);
  sources.Set(key, std::move(text));
  for (const pyjson::Value& ied : *doc->Find("ieds")->AsList()) {
    ied.AsObject()->Set("source_id", key);
  }
  return store::archive::Encoder().Encode(*doc);
}

}  // namespace project::testing
