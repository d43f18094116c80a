// Test helpers: small SCL documents from pieces, compiling their first IED, and error texts.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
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

// A schema validator that runs xmllint against the shared IEC 61850-6 schemas; Available() is
// false when either is missing.
class XmllintValidator : public SchemaValidator {
 public:
  static bool Available() {
    return std::system("xmllint --version >/dev/null 2>&1") == 0 &&
           std::ifstream(SchemaPath("SCL2007B4")).good();
  }
  SchemaVerdict Validate(std::string_view source, std::string_view schema) override {
    char path[] = "/tmp/trv-scl-test-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) throw apperr::RuntimeError("mkstemp failed");
    close(fd);
    std::ofstream(path, std::ios::binary) << source;
    const std::string command =
        "xmllint --noout --nonet --schema '" + SchemaPath(schema) + "' '" + path + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    std::string output;
    char buf[4096];
    for (size_t n; pipe && (n = fread(buf, 1, sizeof buf, pipe)) > 0;) output.append(buf, n);
    const int status = pipe ? pclose(pipe) : -1;
    std::remove(path);
    SchemaVerdict verdict{status == 0 ? "valid" : "invalid", {}};
    // "<file>:<line>: <message>" lines; the closing "fails to validate" line is left out.
    std::istringstream lines(output);
    const std::string prefix = std::string(path) + ":";
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with(prefix)) continue;
      const size_t colon = line.find(':', prefix.size());
      if (colon == std::string::npos) continue;
      verdict.errors.push_back(
          {std::stoll(line.substr(prefix.size(), colon - prefix.size())), line.substr(colon + 2)});
    }
    return verdict;
  }

 private:
  static std::string SchemaPath(std::string_view schema) {
    return std::string(TRV_SHARED_DIR) + "/schemas/" + std::string(schema) + "/SCL.xsd";
  }
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace scl::testing
