// A project with every section at its stated bound together: SCL texts at their limit (the
// largest file the SCL import takes and the rest beside it), 120 IEDs, three gateway tables of
// 5,000 points and three SNMP devices of 100,000 points, and notes filling project.json up to
// its limit. It saves, opens, journals and folds into the autosave file; opening it grows a
// process by at most its size plus 300 MB; a byte more of either text is refused at the save.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "apperr/error.h"
#include "base/test_peak.h"
#include "store/archive/decode.h"
#include "store/archive/encoder.h"
#include "store/autosave/fold.h"
#include "store/autosave/journal.h"
#include "store/autosave/test_util.h"

namespace store::autosave {
namespace {

using pyjson::NewList;
using pyjson::NewObject;
using pyjson::ObjectPtr;
using pyjson::Value;
using testing::ReadFile;
using testing::TempFolder;

// An SCL-like text of exactly `bytes` bytes whose lines differ (so that deflate has real work).
std::string StationText(size_t bytes, int seed) {
  std::string s = "<?xml version=\"1.0\"?>\n<SCL>\n";
  s.reserve(bytes + 256);
  for (int i = 0; s.size() < bytes; ++i) {
    s += "  <DAI name=\"d" + std::to_string(seed) + "_" + std::to_string(i) + "\"><Val>" +
         std::to_string((int64_t{i} * 7919 + seed) % 100'003) + "</Val></DAI>\n";
  }
  s.resize(bytes);
  return s;
}

// A gateway table of n points of about 260 bytes each, as the converter stores them.
Value GatewayTable(int table, int n) {
  auto points = NewList();
  points->reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    auto p = NewObject();
    p->Set("id", "g" + std::to_string(table) + "-" + std::to_string(i))
        .Set("ied_id", "0123456789abcdef0123456789abcd" + std::to_string(i % 100))
        .Set("ref", "IED" + std::to_string(i % 120) + "LD0/MMXU1.TotW.mag.f" + std::to_string(i))
        .Set("ioa", 1000 + i)
        .Set("type", "M_ME_NC_1")
        .Set("label", "Feeder " + std::to_string(i) + " active power")
        .Set("scale", 1.5)
        .Set("deadband", 0.25)
        .Set("enabled", true);
    points->push_back(Value(p));
  }
  return Value(points);
}

// An SNMP device of n points of about 150 bytes each.
Value SNMPDevice(int device, int n) {
  auto points = NewList();
  points->reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    auto p = NewObject();
    p->Set("oid",
           "1.3.6.1.4.1.2011.5.25.31.1.1." + std::to_string(device) + "." + std::to_string(i))
        .Set("name", "hwEntityTemperature" + std::to_string(i))
        .Set("type", "INTEGER")
        .Set("value", std::to_string(i * 37 % 1000))
        .Set("label", "Port " + std::to_string(i));
    points->push_back(Value(p));
  }
  auto d = NewObject();
  d->Set("id", "dev" + std::to_string(device)).Set("name", "Switch " + std::to_string(device));
  d->Set("points", points);
  return Value(d);
}

// The stored form at the bounds; `over_project` and `over_sources` add one byte to project.json
// or to the SCL texts.
ObjectPtr Maxima(bool over_project, bool over_sources) {
  auto doc = NewObject();
  doc->Set("format", 15).Set("id", "p").Set("name", "Station at its bounds");
  auto ieds = NewList();
  for (int i = 0; i < 120; ++i) {
    auto ied = NewObject();
    ied->Set("id", "ied" + std::to_string(i))
        .Set("name", "IED" + std::to_string(i))
        .Set("source_id", i < 100 ? "a" : "b");
    ieds->push_back(Value(ied));
  }
  doc->Set("ieds", ieds);
  auto gateway = NewObject();
  auto tables = NewList();
  for (int t = 0; t < 3; ++t) tables->push_back(GatewayTable(t, 5'000));
  gateway->Set("tables", tables);
  doc->Set("gateway", gateway);
  auto snmp = NewObject();
  auto devices = NewList();
  for (int d = 0; d < 3; ++d) devices->push_back(SNMPDevice(d, 100'000));
  snmp->Set("devices", devices);
  doc->Set("snmp", snmp);
  // The SCL texts, then notes of what is left of project.json's limit (a character of them is
  // a byte of its text).
  const size_t largest = 104'857'600;  // the SCL import's limit
  auto sources = NewObject();
  sources->Set("a", StationText(largest, 1));
  sources->Set("b", StationText(static_cast<size_t>(archive::kMaxSourceBytes) - largest +
                                    (over_sources ? 1 : 0),
                                2));
  doc->Set("notes", "");
  doc->Set("scl_sources", sources);
  archive::SetMaxProjectBytes(int64_t{1} << 30);
  archive::SetMaxSourceBytes(int64_t{1} << 30);
  const int64_t used = archive::Encoder().Sum(*doc).length;
  archive::SetMaxProjectBytes(archive::kMaxProjectBytes);
  archive::SetMaxSourceBytes(archive::kMaxSourceBytes);
  EXPECT_LT(used, archive::kMaxProjectBytes - (1 << 20)) << "room for the notes";
  if (!over_project && !over_sources) {
    std::printf("project.json without the notes: %lld bytes\n", static_cast<long long>(used));
  }
  doc->Set("notes", std::string(static_cast<size_t>(archive::kMaxProjectBytes - used) +
                                    (over_project ? 1 : 0),
                                'n'));
  return doc;
}

std::string Failure(const ObjectPtr& doc) {
  try {
    archive::Encoder().Sum(*doc);
  } catch (const apperr::Error& e) {
    return e.message();
  }
  return "saved";
}

TEST(HonestMaxima, EverySectionAtItsBoundSavesOpensAndAutosaves) {
  const ObjectPtr doc = Maxima(false, false);
  archive::Encoder enc;
  EXPECT_EQ(enc.Sum(*doc).length, archive::kMaxProjectBytes);
  const std::string saved = enc.Encode(*doc);
  ASSERT_LE(static_cast<int64_t>(saved.size()), archive::kMaxArchiveBytes);
  const std::string text = pyjson::Dumps(doc);

  // Opening: the document back, at a growth of at most its size plus 300 MB.
  const long most_mib = base::testing::kHeapFactor *
                        ((archive::kMaxProjectBytes + archive::kMaxSourceBytes) / (1 << 20) + 300);
  bool same = false;
  const base::testing::Outcome out = base::testing::InChild([&] {
    same = pyjson::Dumps(archive::Decode(saved)) == text;
    return same ? 'a' : 'b';
  });
  EXPECT_EQ(out.how, 'a');
  EXPECT_LE(out.grown_mib, most_mib);
  std::printf("archive %zu bytes; open peak +%ld MiB (bound %ld)\n", saved.size(), out.grown_mib,
              most_mib);

  // Autosave: the journal's full record folds into the autosave file, which opens as the same.
  TempFolder dir;
  {
    auto journal = Journal::Open(dir.path(), nullptr);
    journal->Commit(1, nullptr, doc);
  }
  EXPECT_EQ(Fold(dir.path()), 1);
  EXPECT_TRUE(pyjson::Dumps(archive::Decode(ReadFile(dir / "autosave.trevalinor"))) == text);

  // A byte more of either is refused at the save.
  EXPECT_EQ(Failure(Maxima(true, false)),
            "Engineering project exceeds the 48 MB save limit; nothing was written");
  EXPECT_EQ(Failure(Maxima(false, true)),
            archive::SourceLimitMessage(archive::kMaxSourceBytes + 1));
}

}  // namespace
}  // namespace store::autosave
