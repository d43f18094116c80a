// Schema validation of one generated substation file of about 20 MB (TRV_XSD_BENCH_BYTES sets
// another size, e.g. 104000000 for a file at the SCL limit) against the 2007B4 SCL schema: our worker over its pipes against xmllint --schema on the same file. The worker is
// measured warm (schema compiled by an earlier request, as in the main program) and cold (a new
// process per file: start, hello, validate, stop), xmllint as a new process per file.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "comparison.h"
#include "tavrin_xsd/reply.h"
#include "tavrin_xsd/test_child.h"

namespace {

size_t TargetBytes() {
  const char* text = std::getenv("TRV_XSD_BENCH_BYTES");
  return text ? std::strtoull(text, nullptr, 10) : 20'000'000;
}

const std::string kWorker = std::string(TRV_BIN_DIR) + "/native/tavrin_xsd";
const std::string kSchema = std::string(TRV_SHARED_DIR) + "/schemas/SCL2007B4/SCL.xsd";
const std::string kTemplates = std::string(TRV_SHARED_DIR) + "/fixtures/scl/sclbasics.scd";

// The id of the templates' first logical node type of a class.
std::string TypeIdOf(const std::string& templates, const std::string& ln_class) {
  const std::string marker = "<LNodeType lnClass=\"" + ln_class + "\" id=\"";
  const size_t at = templates.find(marker);
  if (at == std::string::npos) throw std::runtime_error("no " + ln_class + " type in " + kTemplates);
  const size_t from = at + marker.size();
  return templates.substr(from, templates.find('"', from) - from);
}

void AppendIED(std::string& out, int n, const std::string& lln0_type,
               const std::string& mmxu_type) {
  out += "  <IED name=\"IED" + std::to_string(10000 + n) + "\" desc=\"Feld " + std::to_string(n) +
         "\" manufacturer=\"Gerätebau\" configVersion=\"1.0\">\n"
         "    <AccessPoint name=\"AP1\">\n      <Server>\n        <Authentication/>\n";
  for (const char* ld : {"PROT", "CTRL", "MEAS"}) {
    out += "        <LDevice inst=\"" + std::string(ld) +
           "\">\n          <LN0 lnClass=\"LLN0\" inst=\"\" lnType=\"" + lln0_type + "\"/>\n";
    for (int i = 1; i <= 40; ++i) {
      out += "          <LN prefix=\"M\" lnClass=\"MMXU\" inst=\"" + std::to_string(i) +
             "\" lnType=\"" + mmxu_type + "\" desc=\"Messung " + std::to_string(i) + "\"/>\n";
    }
    out += "        </LDevice>\n";
  }
  out += "      </Server>\n    </AccessPoint>\n  </IED>\n";
}

// A valid 2007B4 file: the data type templates of a shared fixture with generated IEDs before
// them. Written once to a file created exclusively.
class Input {
 public:
  Input() {
    std::ifstream in(kTemplates, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string base = ss.str();
    const size_t at = base.find("  <DataTypeTemplates>");
    if (at == std::string::npos) throw std::runtime_error("no templates in " + kTemplates);
    std::string doc = base.substr(0, at);
    const size_t target = TargetBytes();
    const std::string lln0 = TypeIdOf(base, "LLN0"), mmxu = TypeIdOf(base, "MMXU");
    for (int n = 0; doc.size() < target; ++n) AppendIED(doc, n, lln0, mmxu);
    doc += base.substr(at);
    bytes_ = doc.size();
    char name[] = "/tmp/xsd_bench.XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    path_ = name;
    if (::write(fd, doc.data(), doc.size()) != static_cast<ssize_t>(doc.size())) {
      throw std::runtime_error("write failed");
    }
    ::close(fd);
  }
  ~Input() { std::remove(path_.c_str()); }

  const std::string& path() const { return path_; }
  double megabytes() const { return bytes_ / 1e6; }

 private:
  std::string path_;
  size_t bytes_ = 0;
};

const Input& TheInput() {
  static const Input input;
  return input;
}

std::string ValidateFrame(int id) {
  std::string body =
      R"({"version":1,"id":")" + std::to_string(id) + R"(","op":"validate","source_path":)";
  tavrin_xsd::AppendJsonString(body, TheInput().path());
  body += ",\"schema_path\":";
  tavrin_xsd::AppendJsonString(body, kSchema);
  body += '}';
  return tavrin_xsd::test::Frame(body);
}

// Sends one validate and checks that the file came out valid.
void ValidateOnce(tavrin_xsd::test::Child& worker, int id, benchmark::State& state) {
  if (!worker.Send(ValidateFrame(id))) state.SkipWithError("worker input closed");
  const auto reply = worker.ReadReply();
  if (!reply || reply->find(R"("status":"valid")") == std::string::npos) {
    state.SkipWithError(("unexpected reply: " + reply.value_or("none").substr(0, 300)).c_str());
  }
}

void BM_WorkerWarm(benchmark::State& state) {
  tavrin_xsd::test::Child worker({kWorker});
  int id = 0;
  ValidateOnce(worker, ++id, state);  // compiles the schema
  for (auto _ : state) ValidateOnce(worker, ++id, state);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TheInput().megabytes() * 1e6));
}

void BM_WorkerCold(benchmark::State& state) {
  for (auto _ : state) {
    tavrin_xsd::test::Child worker({kWorker});
    worker.Send(tavrin_xsd::test::Frame(R"({"version":1,"id":"1","op":"hello"})"));
    if (!worker.ReadReply()) state.SkipWithError("no hello");
    ValidateOnce(worker, 2, state);
    worker.Send(tavrin_xsd::test::Frame(R"({"version":1,"id":"3","op":"stop"})"));
    worker.ReadReply();
    if (worker.Wait() != 0) state.SkipWithError("worker failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TheInput().megabytes() * 1e6));
  // The largest resident size of a worker so far: what one validation of this file costs.
  struct rusage usage {};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  state.counters["worker_max_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_Xmllint(benchmark::State& state) {
  for (auto _ : state) {
    tavrin_xsd::test::Child lint(
        {"/usr/bin/xmllint", "--noout", "--nonet", "--schema", kSchema, TheInput().path()});
    lint.CloseInput();
    const std::string errors = lint.ReadAllErrors();
    if (lint.Wait() != 0) state.SkipWithError(("xmllint: " + errors.substr(0, 300)).c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TheInput().megabytes() * 1e6));
}

BENCHMARK(BM_WorkerWarm)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(3);
BENCHMARK(BM_WorkerCold)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(3);
BENCHMARK(BM_Xmllint)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  std::printf("input: %.1f MB generated substation file, schema %s\n", TheInput().megabytes(),
              kSchema.c_str());
  return bench::RunWithSummary(argc, argv, [](const bench::ComparisonReporter& r) {
    const double mb = TheInput().megabytes();
    r.PrintPair("warm worker vs xmllint", "ours", "BM_WorkerWarm", "xmllint", "BM_Xmllint", mb);
    r.PrintPair("cold worker vs xmllint", "ours", "BM_WorkerCold", "xmllint", "BM_Xmllint", mb);
  });
}
