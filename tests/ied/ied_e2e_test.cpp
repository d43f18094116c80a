// The real tavrin_ied program driven through its frame protocol, and served to our MMS client.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "framechannel/frame_channel.h"
#include "iec61850/mms_mapping.h"
#include "iec61850/model_reader.h"
#include "iec61850/server_test_util.h"
#include "../support/ied_worker.h"
#include "mms/client/connection.h"
#include "netio/clock.h"
#include "tavrin_ied/values.h"

namespace ied_test {
namespace {

namespace fs = std::filesystem;

const std::string kWorker = std::string(TRV_BIN_DIR) + "/native/tavrin_ied";
const std::string kFeeder =
    std::string(TRV_SOURCE_DIR) + "/native/lib/iec61850/testdata/feeder.cfg";

std::string Header(uint32_t n) {
  std::string h;
  for (int k = 0; k < 4; ++k) h.push_back(static_cast<char>((n >> (8 * k)) & 0xFF));
  return h;
}

json StartArgs(const std::string& cfg) {
  return json{{"cfg", cfg}, {"ip", "127.0.0.1"}, {"port", 0}};
}

TEST(IedWorkerProtocolTest, HowTheWorkerEnds) {
  const std::string hello =
      framechannel::EncodeFrame(json::parse(R"({"version":1,"id":"h","op":"hello"})"));
  const std::string stop =
      framechannel::EncodeFrame(json::parse(R"({"version":1,"id":"s","op":"stop"})"));
  struct Case {
    const char* name;
    std::string input;
    int status;
    size_t replies;
    std::string errors;
  };
  const Case cases[] = {
      {"end of input", hello, 0, 1, ""},
      {"end inside a header", hello + Header(9).substr(0, 2), 0, 1, ""},
      {"stop; the queued frame is never read", hello + stop + hello, 0, 2, ""},
      {"length 0", hello + Header(0), 1, 1, "Invalid frame length\n"},
      {"length beyond 16 MiB", Header(16777217), 1, 0, "Invalid frame length\n"},
      {"body cut short", Header(20) + "{\"version\":1", 1, 0, "Truncated frame\n"},
      {"not JSON", Header(3) + "{x}", 1, 0, ""},
      {"an array", framechannel::EncodeFrame(json::array({1})) + hello, 1, 0,
       "[json.exception.type_error.306] cannot use value() with array\n"},
      {"a numeric id",
       framechannel::EncodeFrame(json::parse(R"({"version":1,"id":7,"op":"hello"})")), 1, 0,
       "[json.exception.type_error.302] type must be string, but is number\n"},
  };
  for (const Case& c : cases) {
    IedWorker worker(kWorker);
    worker.Send(c.input);
    worker.CloseInput();
    EXPECT_EQ(worker.Wait(), c.status) << c.name;
    EXPECT_EQ(worker.Frames().size(), c.replies) << c.name;
    if (c.status == 1 && c.errors.empty()) {
      // A parse error: one line with the JSON library's message.
      const std::string errors = worker.Errors();
      EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << c.name << ": " << errors;
      EXPECT_NE(errors.find("parse error"), std::string::npos) << c.name;
    } else {
      EXPECT_EQ(worker.Errors(), c.errors) << c.name;
    }
  }
}

TEST(IedWorkerProtocolTest, EndOfInputStopsTheServer) {
  IedWorker worker(kWorker);
  const json started = worker.Ok("start", StartArgs(kFeeder));
  const uint16_t port = started.at("port");
  {
    mms::client::Connection client;
    client.Connect("127.0.0.1", port);
    EXPECT_EQ(client.Identify().vendor, "Trevalinor");
  }
  worker.CloseInput();
  EXPECT_EQ(worker.Wait(), 0);
  EXPECT_EQ(worker.Errors(), "");
  mms::client::Connection late;
  EXPECT_THROW(late.Connect("127.0.0.1", port), mms::client::ClientError);
}

// Every model file we have: the worker serves it, and the MMS view is the model's.
std::vector<std::string> ModelFiles() {
  std::vector<std::string> files;
  for (const char* folder : {"/native/lib/iec61850/testdata", "/src/scl/testdata/golden"}) {
    const fs::path dir = fs::path(TRV_SOURCE_DIR).concat(folder);
    if (!fs::exists(dir)) continue;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.path().extension() == ".cfg") files.push_back(entry.path().string());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

// A JSON value for the attribute that differs from what it holds, or null when the worker cannot
// write the type.
json NewValueFor(const iec61850::DataAttribute& attribute, const json& current) {
  using iec61850::BasicType;
  switch (attribute.type()) {
    case BasicType::kBoolean:
      return !current.get<bool>();
    case BasicType::kInt8:
    case BasicType::kInt16:
    case BasicType::kInt32:
    case BasicType::kInt64:
    case BasicType::kInt8U:
    case BasicType::kInt16U:
    case BasicType::kInt32U:
    case BasicType::kEnum:
      return current.get<int64_t>() == 3 ? 4 : 3;
    case BasicType::kFloat32:
    case BasicType::kFloat64:
      return current.is_number() && current.get<double>() == 2.5 ? 3.5 : 2.5;
    case BasicType::kCodedEnum:
      return current.get<int64_t>() == 2 ? 1 : 2;
    default:
      return nullptr;
  }
}

// The leaf attributes of a model, in model order.
void CollectLeaves(const iec61850::Node& node, std::vector<const iec61850::DataAttribute*>& out) {
  if (node.kind() == iec61850::NodeKind::kDataAttribute) {
    const auto& attribute = static_cast<const iec61850::DataAttribute&>(node);
    if (!attribute.is_structure()) out.push_back(&attribute);
  }
  for (const auto& child : node.children()) CollectLeaves(*child, out);
}

class ModelFileTest : public ::testing::TestWithParam<std::string> {};

TEST_P(ModelFileTest, ServedBrowsedReadAndWritten) {
  const std::string& path = GetParam();
  const std::unique_ptr<iec61850::Model> model = iec61850::ReadModelFile(path);
  model->InstallControlBlocks(iec61850::Edition::kEdition2);  // as the server does
  IedWorker worker(kWorker);
  const json started = worker.Ok("start", StartArgs(path));
  EXPECT_EQ(started.at("capabilities").size(), 9u);

  mms::client::Connection client;
  client.Connect("127.0.0.1", started.at("port").get<uint16_t>());
  const mms::IdentifyResponse identity = client.Identify();
  EXPECT_EQ(identity.vendor, "Trevalinor");
  EXPECT_EQ(identity.model, "Simulated IED");
  EXPECT_EQ(identity.revision, "1");
  EXPECT_EQ(client.GetDomainNames(), iec61850::DomainNames(*model));

  // Every logical node of every device reads as a whole.
  for (const auto& device : model->devices()) {
    const std::vector<std::string> names = client.GetVariableNames(device->name());
    ASSERT_EQ(names, iec61850::VariableNames(*device)) << device->name();
    for (const auto& ln : device->logical_nodes()) {
      const mms::Value value = client.Read(mms::ObjectName::Domain(device->name(), ln->name()));
      EXPECT_FALSE(value.Is(mms::Type::kDataAccessError)) << device->name() << "/" << ln->name();
    }
  }

  // Status and measured values written through the worker reach the client, and values that
  // clients may write reach the worker.
  std::vector<const iec61850::DataAttribute*> leaves;
  for (const auto& device : model->devices()) {
    for (const auto& ln : device->logical_nodes()) {
      for (const auto& node : ln->nodes()) CollectLeaves(*node, leaves);
    }
  }
  int updated = 0;
  int candidates = 0;
  int written = 0;
  for (const iec61850::DataAttribute* attribute : leaves) {
    const std::string ref = attribute->Reference();
    if (ref.find('(') != std::string::npos) continue;  // inside an array: no MMS name of its own
    const iec61850::MmsVariable variable{&attribute->logical_node(), attribute->fc(),
                                         const_cast<iec61850::DataAttribute*>(attribute)};
    const mms::ObjectName name = mms::ObjectName::Domain(attribute->logical_node().device().name(),
                                                         iec61850::MmsItemName(variable));
    const iec61850::Fc fc = attribute->fc();
    if (updated < 3 && (fc == iec61850::Fc::kST || fc == iec61850::Fc::kMX)) {
      const json current = worker.Ok("read", {{"ref", ref}});
      const json next = NewValueFor(*attribute, current);
      if (next.is_null()) continue;
      ++candidates;
      const json stored = worker.Ok("update", {{"ref", ref}, {"value", next}});
      EXPECT_EQ(tavrin_ied::ToJson(attribute->type(), client.Read(name)), stored) << ref;
      ++updated;
    } else if (written < 2 && fc == iec61850::Fc::kDC &&
               attribute->type() >= iec61850::BasicType::kVisString32 &&
               attribute->type() <= iec61850::BasicType::kVisString255) {
      client.Write(name, mms::Value::VisibleString("set by a client"));
      EXPECT_EQ(worker.Ok("read", {{"ref", ref}}), "set by a client") << ref;
      ++written;
    }
  }
  EXPECT_EQ(updated, std::min(candidates, 3));
  client.Close();
  EXPECT_TRUE(worker.Call("stop").at("ok"));
  EXPECT_EQ(worker.Wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Models, ModelFileTest, ::testing::ValuesIn(ModelFiles()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name = fs::path(info.param).filename().string();
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

TEST(IedWorkerReportTest, ReportsAndTheirEventsArriveOnTime) {
  IedWorker worker(kWorker);
  const json started = worker.Ok("start", StartArgs(kFeeder));
  iec61850::testing::ReportClient client(started.at("port").get<uint16_t>());
  const std::string peer = client.connection.local_text();
  ASSERT_TRUE(worker.WaitEvent("connection", milliseconds(5000)));

  const std::string rcb = "LLN0$RP$urcbEv01$";
  ASSERT_EQ(client.Write("F1CTRL", rcb + "IntgPd", mms::Value::Unsigned(1000, 32)),
            mms::DataAccessError::kSuccess);
  ASSERT_EQ(client.Write("F1CTRL", rcb + "RptEna", mms::Value::Boolean(true)),
            mms::DataAccessError::kSuccess);
  auto enabled = worker.WaitEvent("report_control", milliseconds(5000),
                                  [](const json& e) { return e.at("kind") == 4; });
  ASSERT_TRUE(enabled);
  EXPECT_EQ(enabled->at("peer"), peer);
  EXPECT_EQ(enabled->at("name"), "urcbEv01");

  // Integrity reports come every second with nothing else going on.
  client.Next(milliseconds(3000));
  const uint64_t first = netio::MonotonicMs();
  client.Next(milliseconds(3000));
  const uint64_t gap = netio::MonotonicMs() - first;
  EXPECT_GE(gap, 800u);
  EXPECT_LE(gap, 1500u);

  // A batch that changes a member is reported at once (the report block has no buffer time).
  const uint64_t before = netio::MonotonicMs();
  worker.Ok("update_batch",
            {{"updates", json::array({{{"ref", "F1CTRL/XCBR1.Pos.stVal"}, {"value", 2}},
                                      {{"ref", "F1CTRL/XCBR1.Pos.q"}, {"value", 0}}})}});
  bool changed = false;
  while (!changed && netio::MonotonicMs() - before < 3000) {
    // The data-change report carries the position alone; integrity reports carry every member.
    const iec61850::Report report = client.Next(milliseconds(3000));
    changed = report.members.size() < report.member_count && !report.members.empty() &&
              report.members[0].index == 0 && mms::ToString(report.members[0].value) == "10";
  }
  EXPECT_TRUE(changed);
  EXPECT_LT(netio::MonotonicMs() - before, 500u);
  EXPECT_TRUE(worker.WaitEvent("report_control", milliseconds(5000),
                               [](const json& e) { return e.at("kind") == 9; }));

  // The statistics name the client and its block.
  auto access = worker.WaitEvent("mms_access", milliseconds(5000), [](const json& e) {
    return !e.at("clients").empty() &&
           e.at("clients")[0].at("rcbs") == json::array({"LLN0.urcbEv01"});
  });
  ASSERT_TRUE(access);
  EXPECT_EQ(access->at("clients")[0].at("peer"), peer);

  // Stop: the block's disable event comes before the reply.
  worker.ClearEvents();
  const size_t before_stop = worker.Frames().size();
  EXPECT_TRUE(worker.Call("stop").at("ok"));
  const std::vector<json> frames = worker.Frames();
  bool disabled = false;
  for (size_t k = before_stop; k < frames.size(); ++k) {
    if (frames[k].contains("id")) break;
    disabled |= frames[k].value("event", "") == "report_control" && frames[k].at("kind") == 5;
  }
  EXPECT_TRUE(disabled);
  EXPECT_EQ(worker.Wait(), 0);
}

}  // namespace
}  // namespace ied_test
