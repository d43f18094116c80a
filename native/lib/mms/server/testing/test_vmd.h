// Test helper: a VMD held in maps, and a sample with a variable of every value type. Shared by
// the server tests and the client tests that run against a real server.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mms/pdu.h"
#include "mms/server/vmd.h"
#include "mms/type_description.h"
#include "mms/value.h"

namespace mms::server::testing {

// Every method locks the VMD's mutex, so a test thread may look at or change `domains` under
// Lock() while the server runs.
class TestVmd : public Vmd {
 public:
  struct Variable {
    TypeSpec type;
    Value value;
    bool writable = true;
  };
  // domain -> item -> variable; domain -> list name -> members.
  std::map<std::string, std::map<std::string, Variable>> domains;
  std::map<std::string, std::map<std::string, std::vector<VariableSpec>>> lists;
  Identity identity{"Trevalinor", "Simulated IED", "1"};
  // Incremented by BeginAccess and EndAccess.
  int begun = 0, ended = 0;

  std::unique_lock<std::recursive_mutex> Lock() const {
    return std::unique_lock<std::recursive_mutex>(mu_);
  }

  void AddVariable(const std::string& domain, const std::string& item, TypeSpec type,
                   std::optional<Value> value = std::nullopt, bool writable = true) {
    auto lock = Lock();
    Value v = value ? std::move(*value) : DefaultValue(type);
    domains[domain][item] = Variable{std::move(type), std::move(v), writable};
  }
  void AddList(const std::string& domain, const std::string& name,
               std::vector<VariableSpec> members) {
    auto lock = Lock();
    domains[domain];
    lists[domain][name] = std::move(members);
  }
  Value Get(const std::string& domain, const std::string& item) const {
    auto lock = Lock();
    return domains.at(domain).at(item).value;
  }

  Identity GetIdentity() override {
    auto lock = Lock();
    return identity;
  }

  std::vector<std::string> DomainNames() override {
    auto lock = Lock();
    std::vector<std::string> out;
    for (const auto& [name, vars] : domains) out.push_back(name);
    return out;
  }

  std::optional<std::vector<std::string>> VariableNames(std::string_view domain) override {
    auto lock = Lock();
    auto it = domains.find(std::string(domain));
    if (it == domains.end()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& [name, var] : it->second) out.push_back(name);
    return out;
  }

  std::optional<std::vector<std::string>> VariableListNames(std::string_view domain) override {
    auto lock = Lock();
    if (!domains.contains(std::string(domain))) return std::nullopt;
    std::vector<std::string> out;
    auto it = lists.find(std::string(domain));
    if (it != lists.end()) {
      for (const auto& [name, members] : it->second) out.push_back(name);
    }
    return out;
  }

  std::optional<TypeSpec> VariableType(const ObjectName& name) override {
    auto lock = Lock();
    const Variable* v = Find(name);
    if (!v) return std::nullopt;
    return v->type;
  }

  std::optional<std::vector<VariableSpec>> VariableListMembers(const ObjectName& name) override {
    auto lock = Lock();
    if (name.scope != Scope::kDomain) return std::nullopt;
    auto d = lists.find(name.domain);
    if (d == lists.end()) return std::nullopt;
    auto l = d->second.find(name.item);
    if (l == d->second.end()) return std::nullopt;
    return l->second;
  }

  Value Read(const ObjectName& name, const ConnectionInfo&) override {
    auto lock = Lock();
    const Variable* v = Find(name);
    if (!v) return Value::AccessError(DataAccessError::kObjectNonExistent);
    return v->value;
  }

  DataAccessError Write(const ObjectName& name, const Value& value,
                        const ConnectionInfo&) override {
    auto lock = Lock();
    Variable* v = Find(name);
    if (!v) return DataAccessError::kObjectNonExistent;
    if (!v->writable) return DataAccessError::kObjectAccessDenied;
    if (!Conforms(value, v->type)) return DataAccessError::kTypeInconsistent;
    v->value = value;
    return DataAccessError::kSuccess;
  }

  void BeginAccess() override {
    mu_.lock();
    ++begun;
  }
  void EndAccess() override {
    ++ended;
    mu_.unlock();
  }

 private:
  Variable* Find(const ObjectName& name) {
    if (name.scope != Scope::kDomain) return nullptr;
    auto d = domains.find(name.domain);
    if (d == domains.end()) return nullptr;
    auto v = d->second.find(name.item);
    return v == d->second.end() ? nullptr : &v->second;
  }

  mutable std::recursive_mutex mu_;
};

// The sample's types and values: one variable per Data type in domain "LD0" ("Bool", "Bits",
// "Int8", "Int32", "Int64", "Uns8", "Uns32", "Float", "Double", "Octets", "Visible",
// "GenTime", "BinTime4", "BinTime6", "Bcd", "Oid", "MmsStr", "Utc", "Struct", "Array"), a
// read-only "ReadOnly", a second domain "LD1" with "Ind1" and "Ind2", the lists
// LD0/"DataSet" (Float, Int32, Struct) and LD1/"Pair" (Ind1, Ind2), and an empty domain "LD2".
inline std::unique_ptr<TestVmd> SampleVmd() {
  auto owned = std::make_unique<TestVmd>();
  TestVmd& vmd = *owned;
  auto add = [&](const char* item, TypeSpec type, Value value) {
    vmd.AddVariable("LD0", item, std::move(type), std::move(value));
  };
  Value bits = Value::BitString(13);
  bits.SetBit(1, true);
  add("Bool", TypeSpec::Basic(Type::kBoolean), Value::Boolean(true));
  add("Bits", TypeSpec::Basic(Type::kBitString, 13), bits);
  add("Int8", TypeSpec::Basic(Type::kInteger, 8), Value::Integer(-8, 8));
  add("Int32", TypeSpec::Basic(Type::kInteger, 32), Value::Integer(-123456, 32));
  add("Int64", TypeSpec::Basic(Type::kInteger, 64), Value::Integer(-(int64_t{1} << 40)));
  add("Uns8", TypeSpec::Basic(Type::kUnsigned, 8), Value::Unsigned(200, 8));
  add("Uns32", TypeSpec::Basic(Type::kUnsigned, 32), Value::Unsigned(4000000000u, 32));
  add("Float", TypeSpec::Basic(Type::kFloat, 32), Value::Float(49.5f));
  add("Double", TypeSpec::Basic(Type::kFloat, 64), Value::Double(-0.125));
  add("Octets", TypeSpec::Basic(Type::kOctetString, -16), Value::OctetString({0x0a, 0xff}));
  add("Visible", TypeSpec::Basic(Type::kVisibleString, -64), Value::VisibleString("hello"));
  add("GenTime", TypeSpec::Basic(Type::kGeneralizedTime), Value::GeneralizedTime(1709294400250));
  add("BinTime4", TypeSpec::Basic(Type::kBinaryTime, 4), Value::BinaryTime(false, 1000));
  add("BinTime6", TypeSpec::Basic(Type::kBinaryTime, 6), Value::BinaryTime(true, 43200250, 14670));
  add("Bcd", TypeSpec::Basic(Type::kBcd, 4), Value::Bcd(99));
  add("Oid", TypeSpec::Basic(Type::kOid), Value::Oid({1, 0, 9506, 2, 1}));
  add("MmsStr", TypeSpec::Basic(Type::kMmsString, -64), Value::MmsString("caf\xc3\xa9"));
  add("Utc", TypeSpec::Basic(Type::kUtcTime), Value::UtcTime(1709294400250, 0xaa));
  add("Struct",
      TypeSpec::Structure({TypeSpec::Structure({TypeSpec::Basic(Type::kFloat, 32, "f")}, "mag"),
                           TypeSpec::Basic(Type::kBitString, 13, "q"),
                           TypeSpec::Basic(Type::kUtcTime, 0, "t")}),
      Value::Structure({Value::Structure({Value::Float(230.5f)}), Value::BitString(13),
                        Value::UtcTime(1709294400000, 0x0a)}));
  add("Array", TypeSpec::Array(3, TypeSpec::Basic(Type::kInteger, 8)),
      Value::Array({Value::Integer(1, 8), Value::Integer(2, 8), Value::Integer(3, 8)}));
  vmd.AddVariable("LD0", "ReadOnly", TypeSpec::Basic(Type::kInteger, 32), Value::Integer(7, 32),
                  false);
  vmd.AddVariable("LD1", "Ind1", TypeSpec::Basic(Type::kBoolean), Value::Boolean(false));
  vmd.AddVariable("LD1", "Ind2", TypeSpec::Basic(Type::kBoolean), Value::Boolean(true));
  vmd.AddList("LD0", "DataSet",
              {VariableSpec{ObjectName::Domain("LD0", "Float"), {}},
               VariableSpec{ObjectName::Domain("LD0", "Int32"), {}},
               VariableSpec{ObjectName::Domain("LD0", "Struct"), {}}});
  vmd.AddList("LD1", "Pair",
              {VariableSpec{ObjectName::Domain("LD1", "Ind1"), {}},
               VariableSpec{ObjectName::Domain("LD1", "Ind2"), {}}});
  vmd.domains["LD2"];
  return owned;
}

}  // namespace mms::server::testing
