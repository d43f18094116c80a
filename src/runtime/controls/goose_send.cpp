// A GOOSE send from the diagram: the chosen dataset values are written into the publishing
// simulated IED, whose own GOOSE publishing carries them to the subscribers. Nothing is sent
// here directly.
#include "base/random.h"
#include "goosemsg/goosemsg.h"
#include "runtime/coordinator.h"
#include "runtime/pyval/pyval.h"

namespace runtime {
namespace {

// What both kinds of send settle before anything is written, so the code after the plan need not
// know which kind it was.
struct GoosePlan {
  pyjson::ObjectPtr ied;
  std::string gocb_ref;
  std::string action;
  std::vector<goosemsg::Write> writes;
};

const std::string& Text(const pyjson::Object& o, std::string_view key) {
  return pyval::Str(&o, key);
}

// A request without "value" reaches the planner as null.
pyjson::Value Member(const pyjson::Object& o, std::string_view key) {
  const pyjson::Value* v = o.Find(key);
  return v ? *v : pyjson::Value();
}

}  // namespace

// An IED node sends a message of its own IED, picked by the request's gocb_ref, ref and value. Any
// other equipment uses the goose_link stored in its data, and the request supplies just the action
// and value. All the refusals come before the first event, so a refused request leaves no
// goose_send events behind.
pyjson::ObjectPtr Coordinator::SendGoose(const std::string& node_id,
                                         const pyjson::Object& request) {
  auto project = opt_.project ? opt_.project->Current() : nullptr;
  pyjson::ObjectPtr node;
  if (project) {
    for (const auto& n : DiagramNodes(*project)) {
      if (Text(*n, "id") == node_id) {
        node = n;
        break;
      }
    }
  }
  if (!node) throw apperr::New("Unknown equipment");
  const std::string state = State();
  // A paused run accepts a send as well as a running one.
  if (state != "running" && state != "paused") {
    throw apperr::New("Run the IEDs to send GOOSE. Press Run, then try again.");
  }
  pyjson::ObjectPtr data = pyval::Map(node, "data");
  if (!data) data = pyjson::NewObject();

  // The plan: which IED, which block, which leaf writes.
  GoosePlan plan;
  const std::string& kind = Text(*data, "kind");
  std::optional<goosemsg::Link> link;
  std::string ied_id;
  if (kind == "IED") {
    ied_id = Text(*data, "ied_id");
    if (ied_id.empty()) {
      throw apperr::New(
          "This IED component has no IED yet. Choose one in its sheet while the IEDs are "
          "stopped.");
    }
  } else {
    const pyjson::Value* raw = data->Find("goose_link");
    // A link that can't be parsed is treated like an absent one, with the same message.
    link = raw ? goosemsg::ParseLink(*raw) : std::nullopt;
    if (!link) {
      throw apperr::New(Text(*data, "label") +
                        " has no GOOSE link. Add one in its sheet while the IEDs are stopped.");
    }
    ied_id = link->ied_id;
  }
  plan.ied = FindIed(*project, ied_id);
  if (!plan.ied) throw apperr::Coded("not_found", "Unknown IED");
  auto run = RunningOf(ied_id);
  // An IED without a run, or whose run has no worker, is passed as false. An empty answer means
  // that the send may go ahead.
  const std::string refusal = goosemsg::Refusal(*plan.ied, run && run->worker);
  if (!refusal.empty()) throw apperr::New(refusal);
  auto catalog = goosemsg::For(plan.ied);
  if (link) {
    // The stored link is checked against the publisher's catalog before its block is used for
    // planning.
    link->Check(kind, *catalog);
    const goosemsg::Block* block = catalog->FindBlock(link->gocb_ref);
    if (!block) throw apperr::New("Unknown GOOSE message");  // Check refuses this first
    plan.writes = link->Plan(kind, *block, Text(request, "action"), Member(request, "value"));
    plan.gocb_ref = link->gocb_ref;
    plan.action = Text(request, "action");
  } else {
    const std::string& gocb_ref = Text(request, "gocb_ref");
    const goosemsg::Block* block = catalog->FindBlock(gocb_ref);
    if (!block) {
      throw apperr::New(Text(*plan.ied, "name") +
                        " does not send this GOOSE message. Choose one of its messages.");
    }
    plan.writes = goosemsg::PlanValue(*block, Text(request, "ref"), Member(request, "value"));
    plan.gocb_ref = gocb_ref;
    // The action is fixed here; one given in the request is not read for an IED node.
    plan.action = "value";
  }

  // The three lists are filled in the same order, so the value at a given position in the event
  // belongs to the ref at that position.
  std::vector<RefValue> items;
  auto refs = pyjson::NewList();
  auto values = pyjson::NewList();
  for (const auto& w : plan.writes) {
    items.push_back({w.ref, w.value});
    refs->push_back(w.ref);
    values->push_back(w.value);
  }
  // One id ties the requested event to the applied or failed event, and the answer returns it too,
  // so a caller can find the events of its own send.
  const std::string correlation = base::NewUUID();
  const std::string& publisher = Text(*plan.ied, "id");
  // Builds a new object on each call, so adding "message" or "applied" to a later event leaves the
  // one already emitted as it was. The refs and values lists are shared between these objects and
  // must not be changed from here on.
  auto requested = [&] {
    auto p = pyjson::NewObject();
    p->Set("node_id", node_id)
        .Set("ied_id", publisher)
        .Set("gocb_ref", plan.gocb_ref)
        .Set("action", plan.action)
        .Set("refs", refs)
        .Set("values", values)
        .Set("correlation_id", correlation)
        .Set("origin", "tavrin_api");
    return p;
  };
  // Emitted before the write, so the log shows the request even when the write throws.
  Emit("goose_send_requested", requested());
  pyjson::ObjectPtr written;
  try {
    written = ApplyFrom(publisher, items, "goose_send");
  } catch (const std::exception& e) {
    auto failed = requested();
    failed->Set("message", e.what());
    Emit("goose_send_failed", failed);
    throw;
  }
  // Reports what ApplyFrom returned, not what was asked for. If two refs were planned and the
  // result holds just one, the other appears with null.
  auto applied = pyjson::NewObject();
  for (const auto& w : plan.writes) {
    const pyjson::Value* v = written ? written->Find(w.ref) : nullptr;
    applied->Set(w.ref, v ? *v : pyjson::Value());
  }
  auto done = requested();
  done->Set("applied", applied);
  Emit("goose_send_applied", done);
  auto result = pyjson::NewObject();
  result->Set("node_id", node_id)
      .Set("ied_id", publisher)
      .Set("gocb_ref", plan.gocb_ref)
      .Set("action", plan.action)
      .Set("applied", applied)
      .Set("correlation_id", correlation);
  return result;
}

}  // namespace runtime
