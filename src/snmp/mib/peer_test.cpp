// Our index of the built-in modules against net-snmp's snmptranslate reading the same texts:
// every node's OID, and the base syntax and enumeration labels of every typed object.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>

#include "snmp/mib/mib.h"

namespace snmp::mib {
namespace {

namespace fs = std::filesystem;

// Returns what the command writes to standard output. If the pipe can't be opened the result is
// empty, which ParseBlocks turns into no blocks and the test into a difference.
std::string RunCommand(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char buf[8192];
  // The null check sits in the condition so that fread never gets a null pipe. Appending by count
  // keeps the last, shorter read exact.
  for (size_t n; pipe && (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  if (pipe) pclose(pipe);
  return out;
}

// What one output block says about a node, brought into the same form as Node so that the fields
// compare directly.
struct Translated {
  std::string oid;
  std::string from;  // the first module of "-- FROM", whose definition the tool shows
  std::string syntax;
  std::map<int64_t, std::string> enums;
};

// Maps the tool's SYNTAX text to the resolver's base words. The table is a separate copy, so a
// wrong entry in the resolver's own table shows up as a difference.
std::string BaseOf(const std::string& syntax) {
  static const std::vector<std::pair<std::string, std::string>> kBases = {
      {"INTEGER", "integer"},
      {"Integer32", "integer"},
      {"OCTET STRING", "octets"},
      {"BITS", "octets"},
      {"OBJECT IDENTIFIER", "oid"},
      {"IpAddress", "ipaddress"},
      {"NetworkAddress", "ipaddress"},
      {"Counter32", "counter32"},
      {"Counter", "counter32"},
      {"Gauge32", "gauge32"},
      {"Unsigned32", "gauge32"},
      {"Gauge", "gauge32"},
      {"TimeTicks", "timeticks"},
      {"Counter64", "counter64"},
      {"Opaque", "opaque"},
  };
  for (const auto& [word, base] : kBases) {
    // The word must end the text or be followed by a space. Without that, "Counter64" would match
    // "Counter" and come out as counter32.
    if (syntax.rfind(word, 0) == 0 &&
        (syntax.size() == word.size() || syntax[word.size()] == ' ')) {
      return base;
    }
  }
  // An unlisted syntax gives an empty base, which can't equal the non-empty syntax the test
  // compares it with, so it is reported.
  return "";
}

// Blocks of "-Td -On" output: the OID line, then the definition.
std::vector<Translated> ParseBlocks(const std::string& out) {
  std::vector<Translated> all;
  std::istringstream in(out);
  static const std::regex kEnum(R"(([A-Za-z][A-Za-z0-9-]*)\((-?[0-9]+)\))");
  for (std::string line; std::getline(in, line);) {
    // A leading dot marks the OID line and opens a new block. The dot is dropped because our OIDs
    // have none.
    if (!line.empty() && line[0] == '.') {
      all.push_back({line.substr(1), "", "", {}});
      continue;
    }
    // Lines before the first OID belong to no block, and back() on an empty vector is undefined.
    if (all.empty()) continue;
    Translated& t = all.back();
    if (line.rfind("  -- FROM\t", 0) == 0) {
      // The prefix is 10 characters long. With a comma at position 20 the name is the 10
      // characters between; without one it runs to the end of the line.
      t.from = line.substr(
          10, line.find(',') == std::string::npos ? std::string::npos : line.find(',') - 10);
    } else if (line.rfind("  SYNTAX\t", 0) == 0) {
      t.syntax = BaseOf(line.substr(9));
      const size_t brace = line.find('{');
      if (brace != std::string::npos) {
        // The regex iterators point into this string, so it needs a name that outlives the loop.
        const std::string list = line.substr(brace);
        for (std::sregex_iterator it(list.begin(), list.end(), kEnum), end; it != end; ++it) {
          t.enums[std::stoll((*it)[2])] = (*it)[1];
        }
      }
    }
  }
  return all;
}

// Walks our whole tree and asks the tool about each node by module and name, collecting the
// differences so that one run shows them all.
TEST(MibPeer, SnmptranslateAgreesOnEveryNode) {
  if (system("command -v snmptranslate >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "snmptranslate (package snmp) is not installed";
  }
  if (BuiltinNames().empty()) GTEST_SKIP() << "built without the module texts";
  // mkdtemp writes the final name into this array, so it can't be a string literal.
  char tmpl[] = "/tmp/mibpeerXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  for (const auto& name : BuiltinNames()) {
    // The folder holds just the built-in texts, so "-m ALL" loads the same set as our index.
    fs::create_symlink(fs::path(TRV_SHARED_DIR) / "mibs" / (name + ".txt"), dir / (name + ".txt"));
  }
  // The tool's index and persistent files stay in the temporary folder, also when run as root.
  const std::string prefix = "SNMP_PERSISTENT_DIR='" + dir.string() + "' MIBDIRS='" + dir.string() +
                             "' SNMPCONFPATH='" + dir.string() + "' snmptranslate -M '" +
                             dir.string() + "' -m ALL -Td -On";

  auto lib = Standard().library;
  std::vector<Node> nodes;
  std::vector<Node> stack = lib->Roots();
  while (!stack.empty()) {
    Node n = std::move(stack.back());
    stack.pop_back();
    for (auto& c : lib->Children(n.oid)) stack.push_back(std::move(c));
    // Nodes without a module are the resolver's well-known ones, which no text defines. The check
    // comes after the children are pushed, so the nodes below them are still visited.
    if (!n.module.empty()) nodes.push_back(std::move(n));
  }
  // A floor on the count, so that a walk that finds little can't pass by having nothing to
  // compare.
  ASSERT_GT(nodes.size(), 1300u);

  std::vector<std::string> differences;
  int typed = 0, overlaid = 0;
  for (size_t start = 0; start < nodes.size(); start += 1) {
    // One name per block keeps the output aligned even when the tool refuses a name.
    const Node& n = nodes[start];
    const auto blocks =
        ParseBlocks(RunCommand(prefix + " '" + n.module + "::" + n.name + "' 2>/dev/null"));
    if (blocks.size() != 1) {
      differences.push_back(n.module + "::" + n.name + ": not known to snmptranslate");
      continue;
    }
    const Translated& t = blocks[0];
    if (t.oid != n.oid) {
      differences.push_back(n.module + "::" + n.name + ": OID " + t.oid + " against ours " + n.oid);
      continue;
    }
    // Tables, rows and plain nodes have no syntax, so their OID is the last thing checked.
    if (n.syntax.empty()) continue;
    if (t.from != n.module) {
      ++overlaid;  // the tool shows another module's definition of the same OID
      continue;
    }
    ++typed;
    if (t.syntax != n.syntax) {
      differences.push_back(n.module + "::" + n.name + ": syntax " + t.syntax + " against ours " +
                            n.syntax);
    }
    if (t.enums != n.enums) {
      differences.push_back(n.module + "::" + n.name + ": enumeration labels differ");
    }
  }
  // Removes the links and not the module texts they point to.
  fs::remove_all(dir);
  EXPECT_THAT(differences, ::testing::IsEmpty());
  // Guards against most objects being skipped above, which would leave the list of differences
  // empty for the wrong reason.
  EXPECT_GT(typed, 700);
  RecordProperty("typed", typed);
  RecordProperty("overlaid", overlaid);
  std::printf("compared %zu nodes, %d typed objects, %d shown from another module\n", nodes.size(),
              typed, overlaid);
}

}  // namespace
}  // namespace snmp::mib
