// Test helpers: small SCL documents from pieces, compiling their first IED, and error texts.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "apperr/error.h"
#include "scl/comm.h"
#include "scl/compile.h"
#include "scl/document.h"
#include "scl/model.h"
#include "scl/schema.h"

namespace scl::testing {

// An SCL document with one IED "P1" (one access point "AP1" with a server holding the given
// LDevice elements), the given DataTypeTemplates content and Communication content.
inline std::string Scl(std::string_view ldevices, std::string_view templates,
                       std::string_view communication = "", std::string_view ied = "P1") {
  std::string s = "<SCL xmlns='http://www.iec.ch/61850/2003/SCL'>";
  if (!communication.empty()) {
    s += "<Communication>";
    s += communication;
    s += "</Communication>";
  }
  s += "<IED name='";
  s += ied;
  s += "'><AccessPoint name='AP1'><Server>";
  s += ldevices;
  s += "</Server></AccessPoint></IED><DataTypeTemplates>";
  s += templates;
  s += "</DataTypeTemplates></SCL>";
  return s;
}

// A logical device CTRL holding one GGIO1 of type GGIO_T with the given DOI content.
inline std::string GgioDevice(std::string_view dois = "", std::string_view ln0 = "") {
  std::string s = "<LDevice inst='CTRL'><LN0 lnClass='LLN0' inst='' lnType='LLN0_T'>";
  s += ln0;
  s += "</LN0><LN lnClass='GGIO' inst='1' lnType='GGIO_T'>";
  s += dois;
  s += "</LN></LDevice>";
  return s;
}

struct Compiled {
  Document doc;
  CompiledIED ied;
};

// Parses the text and compiles its first IED with its station server.
inline Compiled CompileFirst(std::string_view text) {
  Compiled c{ParseDocument(text), {}};
  const Element& root = *c.doc.root;
  const Element* ied = root.Find("IED");
  const StationAccess access = StationOf(root, *ied);
  if (access.server == nullptr) throw apperr::New(access.problem);
  const TypeTable types = DeclaredTypes(root);
  try {
    c.ied = CompileIED(root, *ied, *access.server, types);
  } catch (const apperr::Error& e) {
    throw ForIED(e, ied->GetOr("name", ""));
  }
  return c;
}

// The message of the apperr::Error that f throws, or "<no error>".
template <typename F>
std::string ErrorOf(F&& f) {
  try {
    f();
  } catch (const apperr::Error& e) {
    return e.message();
  }
  return "<no error>";
}

// The kind of the apperr::Error that f throws, or -1.
template <typename F>
int KindOf(F&& f) {
  try {
    f();
  } catch (const apperr::Error& e) {
    return static_cast<int>(e.kind());
  }
  return -1;
}

// A schema validator that answers with a fixed verdict (or error) and records its calls.
class FakeValidator : public SchemaValidator {
 public:
  explicit FakeValidator(SchemaVerdict verdict = {"valid", {}}) : verdict_(std::move(verdict)) {}
  SchemaVerdict Validate(std::string_view source, std::string_view schema) override {
    std::lock_guard lock(mu_);
    calls_.emplace_back(schema);
    sources_.emplace_back(source);
    if (fail_) throw *fail_;
    return verdict_;
  }
  void Fail(apperr::Error e) { fail_ = std::move(e); }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> sources() {
    std::lock_guard lock(mu_);
    return sources_;
  }

 private:
  std::mutex mu_;
  SchemaVerdict verdict_;
  std::optional<apperr::Error> fail_;
  std::vector<std::string> calls_;
  std::vector<std::string> sources_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace scl::testing
