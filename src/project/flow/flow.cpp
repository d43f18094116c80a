#include "project/flow/flow.h"

#include <openssl/evp.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "apperr/error.h"
#include "base/hex.h"
#include "project/document.h"
#include "project/scl_sources.h"

namespace project::flow {

namespace {

using pyjson::List;
using pyjson::Object;
using pyjson::ObjectPtr;
using pyjson::Value;

const std::string& Str(const Object& o, std::string_view key) {
  static const std::string kEmpty;
  const Value* v = o.Find(key);
  return v != nullptr && v->IsString() ? v->AsString() : kEmpty;
}

const List& ListAt(const Object& o, std::string_view key) {
  static const List kEmpty;
  const Value* v = o.Find(key);
  return v != nullptr && v->IsList() ? *v->AsList() : kEmpty;
}

Value Or(const Object& o, std::string_view key) {
  const Value* v = o.Find(key);
  return v != nullptr ? *v : Value();
}

ObjectPtr Diagnostic(const char* level, const std::string& ied, std::string message) {
  auto d = pyjson::NewObjectSize(3);
  d->Set("level", Value(level));
  d->Set("ied", Value(ied));
  d->Set("message", Value(std::move(message)));
  return d;
}

ObjectPtr Signal(Value source, Value int_addr, Value desc) {
  auto s = pyjson::NewObjectSize(3);
  s->Set("source", std::move(source));
  s->Set("int_addr", std::move(int_addr));
  s->Set("desc", std::move(desc));
  return s;
}

struct Graph {
  std::vector<ObjectPtr> blocks, edges, diagnostics;

  void Goose(const scl::Flow& flow) {
    std::unordered_set<std::string> subscribed;
    // The map is ordered by name already (byte order).
    for (const auto& [subscriber, subs] : flow.subscriptions) {
      for (const std::string& p : subs.problems)
        diagnostics.push_back(Diagnostic("problem", subscriber, p));
      for (const ObjectPtr& s : subs.subscriptions) {
        const std::string& gocb = Str(*s, "gocb_ref");
        subscribed.insert(gocb);
        auto e = pyjson::NewObjectSize(7);
        e->Set("id", Value(ID({"goose", gocb, subscriber})));
        e->Set("type", Value("goose"));
        e->Set("publisher", Or(*s, "publisher"));
        e->Set("block", Value(ID({"block", gocb})));
        e->Set("subscriber", Value(subscriber));
        const List& inputs = ListAt(*s, "inputs");
        bool named = !inputs.empty();
        auto signals = pyjson::NewList();
        for (const Value& in : inputs) {
          const Object* o = in.GetObject();
          if (o == nullptr) {
            named = false;
            signals->push_back(Value(Signal(Value(), Value(), Value())));
            continue;
          }
          if (Str(*o, "match") != "named") named = false;
          signals->push_back(Value(Signal(Or(*o, "source"), Or(*o, "int_addr"), Or(*o, "desc"))));
        }
        e->Set("match", Value(named ? "named" : "data"));
        e->Set("signals", Value(std::move(signals)));
        edges.push_back(std::move(e));
      }
    }
    for (const ObjectPtr& g : flow.gocbs) {
      const std::string& ref = Str(*g, "gocb_ref");
      auto b = pyjson::NewObjectSize(8);
      b->Set("id", Value(ID({"block", ref})));
      b->Set("type", Value("goose"));
      b->Set("ied", Or(*g, "publisher"));
      b->Set("ref", Value(ref));
      for (const char* key : {"name", "dataset", "app_id", "members"}) b->Set(key, Or(*g, key));
      blocks.push_back(std::move(b));
      if (!subscribed.count(ref)) {
        diagnostics.push_back(Diagnostic("info", Str(*g, "publisher"),
                                         "Nobody in this file subscribes to GOOSE " + ref));
      }
    }
  }

  void Reports(const scl::Flow& flow, const std::unordered_set<std::string>& names) {
    for (const ObjectPtr& r : flow.reports) {
      const std::string& ref = Str(*r, "ref");
      const std::string& publisher = Str(*r, "publisher");
      const std::string block_id = ID({"block", ref});
      auto b = pyjson::NewObjectSize(8);
      b->Set("id", Value(block_id));
      b->Set("type", Value("report"));
      b->Set("ied", Value(publisher));
      b->Set("ref", Value(ref));
      for (const char* key : {"name", "dataset", "buffered", "members"}) b->Set(key, Or(*r, key));
      blocks.push_back(std::move(b));
      const std::string& dataset = Str(*r, "dataset");
      const Value* found = r->Find("dataset_found");
      if (!dataset.empty() && found != nullptr && found->IsBool() && !found->AsBool()) {
        diagnostics.push_back(Diagnostic(
            "problem", publisher,
            "Report " + ref + " uses dataset " + dataset + ", which is not in this file"));
      }
      for (const Value& c : ListAt(*r, "clients")) {
        const Object* client = c.GetObject();
        const std::string client_name = client != nullptr ? Str(*client, "iedName") : "";
        if (names.count(client_name)) {
          auto e = pyjson::NewObjectSize(7);
          e->Set("id", Value(ID({"report", ref, client_name})));
          e->Set("type", Value("report"));
          e->Set("publisher", Value(publisher));
          e->Set("block", Value(block_id));
          e->Set("subscriber", Value(client_name));
          e->Set("match", Value("named"));
          auto signals = pyjson::NewList();
          for (const Value& m : ListAt(*r, "members")) {
            signals->push_back(Value(Signal(m, Value(""), Value(""))));
          }
          e->Set("signals", Value(std::move(signals)));
          edges.push_back(std::move(e));
        } else {
          diagnostics.push_back(
              Diagnostic("info", publisher,
                         "Report " + ref + " has client " +
                             (client_name.empty() ? std::string("(unnamed)") : client_name) +
                             ", which is outside this file (for example a gateway or HMI)"));
        }
      }
    }
  }
};

std::vector<ObjectPtr> Dedupe(const std::vector<ObjectPtr>& edges) {
  std::vector<ObjectPtr> out;
  std::unordered_map<std::string, size_t> seen;
  for (const ObjectPtr& e : edges) {
    auto [it, inserted] = seen.emplace(Str(*e, "id"), out.size());
    if (inserted) {
      out.push_back(e);
    } else {
      out[it->second] = e;
    }
  }
  return out;
}

ObjectPtr Summary(const List& ieds, const List& edges, const List& diagnostics) {
  int64_t goose = 0, report = 0, problems = 0, infos = 0;
  for (const Value& e : edges) {
    const std::string& type = Str(*e.AsObject(), "type");
    goose += type == "goose";
    report += type == "report";
  }
  for (const Value& d : diagnostics) {
    const std::string& level = Str(*d.AsObject(), "level");
    problems += level == "problem";
    infos += level == "info";
  }
  auto s = pyjson::NewObjectSize(5);
  s->Set("ieds", Value(static_cast<int64_t>(ieds.size())));
  s->Set("goose_links", Value(goose));
  s->Set("report_links", Value(report));
  s->Set("problems", Value(problems));
  s->Set("infos", Value(infos));
  return s;
}

pyjson::ListPtr ToList(const std::vector<ObjectPtr>& items) {
  auto l = pyjson::NewList();
  l->reserve(items.size());
  for (const ObjectPtr& o : items) l->push_back(Value(o));
  return l;
}

bool WordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

void CSVRow(std::string& out, std::initializer_list<std::string_view> fields) {
  bool first = true;
  for (std::string_view f : fields) {
    if (!first) out += ',';
    first = false;
    if (f.find_first_of(",\"\r\n") == std::string_view::npos) {
      out += f;
      continue;
    }
    out += '"';
    for (char c : f) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  out += '\n';
}

}  // namespace

std::string ID(std::initializer_list<std::string_view> parts) {
  std::string text;
  bool first = true;
  for (std::string_view p : parts) {
    if (!first) text += '|';
    first = false;
    text += p;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  return base::HexLower(std::string_view(reinterpret_cast<char*>(digest), 8));
}

bool NamesWord(std::string_view message, std::string_view name) {
  if (name.empty()) return false;
  for (size_t at = message.find(name); at != std::string_view::npos;
       at = message.find(name, at + 1)) {
    size_t end = at + name.size();
    bool before_ok = at == 0 || !WordByte(message[at - 1]);
    bool after_ok = end == message.size() || !WordByte(message[end]);
    if (before_ok && after_ok) return true;
  }
  return false;
}

ObjectPtr BuildGraph(const scl::Flow& flow, const std::set<std::string>& loaded,
                     std::string_view focus) {
  std::unordered_set<std::string> names;
  for (const ObjectPtr& i : flow.ieds) names.insert(Str(*i, "name"));
  Graph g;
  g.Goose(flow);
  g.Reports(flow, names);
  std::vector<ObjectPtr> edges = Dedupe(g.edges);
  std::stable_sort(edges.begin(), edges.end(), [](const ObjectPtr& a, const ObjectPtr& b) {
    for (const char* key : {"type", "publisher", "id"}) {
      int c = Str(*a, key).compare(Str(*b, key));
      if (c != 0) return c < 0;
    }
    return false;
  });
  std::vector<ObjectPtr> blocks = g.blocks;
  std::vector<ObjectPtr> diagnostics = g.diagnostics;
  std::set<std::string, std::less<>> linked;  // IEDs at either end of a kept edge
  if (!focus.empty()) {
    std::vector<ObjectPtr> kept;
    std::unordered_set<std::string> kept_blocks;
    for (const ObjectPtr& e : edges) {
      if (Str(*e, "publisher") == focus || Str(*e, "subscriber") == focus) {
        kept.push_back(e);
        kept_blocks.insert(Str(*e, "block"));
        linked.insert(Str(*e, "publisher"));
        linked.insert(Str(*e, "subscriber"));
      }
    }
    edges = std::move(kept);
    std::vector<ObjectPtr> kept_b;
    for (const ObjectPtr& b : blocks) {
      if (kept_blocks.count(Str(*b, "id")) || Str(*b, "ied") == focus) kept_b.push_back(b);
    }
    blocks = std::move(kept_b);
    std::vector<ObjectPtr> kept_d;
    for (const ObjectPtr& d : diagnostics) {
      if (Str(*d, "ied") == focus || NamesWord(Str(*d, "message"), focus)) kept_d.push_back(d);
    }
    diagnostics = std::move(kept_d);
  }
  std::stable_sort(blocks.begin(), blocks.end(), [](const ObjectPtr& a, const ObjectPtr& b) {
    for (const char* key : {"type", "ied", "ref"}) {
      int c = Str(*a, key).compare(Str(*b, key));
      if (c != 0) return c < 0;
    }
    return false;
  });
  std::vector<ObjectPtr> ieds;
  for (const ObjectPtr& i : flow.ieds) {
    auto copy = pyjson::NewObjectSize(i->Len() + 1);
    for (const auto& entry : i->entries()) copy->Set(entry.key, entry.value);
    copy->Set("loaded", Value(loaded.count(Str(*i, "name")) > 0));
    ieds.push_back(std::move(copy));
  }
  std::stable_sort(ieds.begin(), ieds.end(), [](const ObjectPtr& a, const ObjectPtr& b) {
    return Str(*a, "name") < Str(*b, "name");
  });
  if (!focus.empty()) {
    std::vector<ObjectPtr> kept;
    for (const ObjectPtr& i : ieds) {
      const std::string& name = Str(*i, "name");
      if (name == focus || linked.count(name)) kept.push_back(i);
    }
    ieds = std::move(kept);
  }
  auto out = pyjson::NewObjectSize(5);
  auto ied_list = ToList(ieds), edge_list = ToList(edges), diag_list = ToList(diagnostics);
  out->Set("ieds", Value(ied_list));
  out->Set("blocks", Value(ToList(blocks)));
  out->Set("edges", Value(edge_list));
  out->Set("diagnostics", Value(diag_list));
  out->Set("summary", Value(Summary(*ied_list, *edge_list, *diag_list)));
  return out;
}

pyjson::ListPtr FlowSources(const Object& project) {
  auto out = pyjson::NewList();
  for (const StoredSource& s : StoredSources(project)) {
    auto o = pyjson::NewObjectSize(3);
    o->Set("id", Value(s.id));
    o->Set("filename", s.filename);
    auto ieds = pyjson::NewList();
    for (const std::string& n : s.ieds) ieds->push_back(Value(n));
    o->Set("ieds", Value(std::move(ieds)));
    out->push_back(Value(std::move(o)));
  }
  return out;
}

ObjectPtr FlowGraph(const Object& project, std::string_view source_id, std::string_view focus) {
  StoredSource source = RequireSource(project, source_id);
  std::set<std::string> loaded;
  if (const Value* ieds = project.Find("ieds"); ieds != nullptr && ieds->IsList()) {
    for (const Value& i : *ieds->AsList()) loaded.insert(Text(i, "name"));
  }
  ObjectPtr graph = BuildGraph(scl::ReadFlow(source.text), loaded, focus);
  if (!focus.empty()) {
    bool present = false;
    for (const Value& i : *graph->Find("ieds")->AsList())
      if (Str(*i.AsObject(), "name") == focus) present = true;
    if (!present) {
      auto placeholder = pyjson::NewObjectSize(4);
      placeholder->Set("name", Value(focus));
      placeholder->Set("desc", Value(""));
      placeholder->Set("manufacturer", Value(""));
      placeholder->Set("loaded", Value(loaded.count(std::string(focus)) > 0));
      graph->Set("ieds", Value(pyjson::NewList({Value(std::move(placeholder))})));
    }
  }
  auto out = pyjson::NewObjectSize(7);
  out->Set("source", Value(source.id));
  out->Set("filename", source.filename);
  for (const auto& entry : graph->entries()) out->Set(entry.key, entry.value);
  return out;
}

EdgeExport EdgeCSV(const Object& project, std::string_view source_id, std::string_view edge_id) {
  ObjectPtr graph = FlowGraph(project, source_id, "");
  const Object* edge = nullptr;
  for (const Value& e : *graph->Find("edges")->AsList()) {
    if (Str(*e.AsObject(), "id") == edge_id) {
      edge = e.AsObject().get();
      break;
    }
  }
  if (edge == nullptr) throw apperr::Coded("not_found", "Unknown signal-flow link");
  std::string block_ref;
  for (const Value& b : *graph->Find("blocks")->AsList()) {
    if (Str(*b.AsObject(), "id") == Str(*edge, "block")) {
      block_ref = Str(*b.AsObject(), "ref");
      break;
    }
  }
  EdgeExport out;
  CSVRow(out.csv, {"type", "publisher", "block", "subscriber", "source", "input", "description"});
  for (const Value& s : ListAt(*edge, "signals")) {
    const Object* sig = s.GetObject();
    static const Object kNone;
    const Object& o = sig != nullptr ? *sig : kNone;
    CSVRow(out.csv,
           {Str(*edge, "type"), Str(*edge, "publisher"), block_ref, Str(*edge, "subscriber"),
            Str(o, "source"), Str(o, "int_addr"), Str(o, "desc")});
  }
  out.filename = Str(*edge, "publisher") + "-to-" + Str(*edge, "subscriber") + "-" +
                 Str(*edge, "type") + ".csv";
  return out;
}

}  // namespace project::flow
