/*
 * Adapts a native worker process to the Worker and Killer interfaces, so services reach it through
 * Deps::Start and a dynamic_cast can find Kill. NativeStart yields the function that starts the
 * process and wraps it. The two lookups walk the project document and return the first match, or
 * null when there is none.
 */
#include "acquisition/deps.h"

#include <utility>

#include "acquisition/pyv/pyv.h"
#include "native/worker.h"

namespace acquisition {

namespace {

class NativeWorker : public Worker, public Killer {
 public:
  explicit NativeWorker(std::unique_ptr<native::Worker> w) : w_(std::move(w)) {}
  Value Request(std::string_view op, std::chrono::milliseconds timeout,
                const ObjectPtr& payload) override {
    std::optional<Value> reply = w_->Request(op, timeout, payload);
    return reply ? std::move(*reply) : Value();
  }
  Value RequestKept(std::string_view op, std::chrono::milliseconds timeout,
                    const ObjectPtr& payload, native::Lease& kept) override {
    // Gives back the previous reply's lease before waiting, so a request that throws leaves no old
    // lease behind.
    kept.Reset();
    std::optional<Value> reply = w_->Request(op, timeout, payload, &kept);
    return reply ? std::move(*reply) : Value();
  }
  void SetBudget(std::shared_ptr<native::DeviceBudget> budget) override {
    w_->SetBudget(std::move(budget));
  }
  void Close() override { w_->Close(); }
  void Kill() override { w_->Kill(); }
  void SetPeer(const std::string& peer) override { w_->SetPeer(peer); }

 private:
  std::unique_ptr<native::Worker> w_;
};

}  // namespace

std::chrono::system_clock::time_point Deps::Now() const {
  // An empty Clock tests false; Steady then gives Time, or the system clock when Time is null too.
  if (Clock) return Clock();
  return Steady().Now();
}

StartWorker NativeStart() {
  return [](const std::string& executable, EventFunc on_event) -> WorkerPtr {
    return std::make_shared<NativeWorker>(native::Worker::Start(executable, std::move(on_event)));
  };
}

}  // namespace acquisition

namespace acquisition {

ObjectPtr FindIED(const Object* project, const std::string& id) {
  for (const Value& item : pyv::GetList(project, "ieds")) {
    if (!item.IsObject()) continue;
    const Value* v = item.AsObject()->Find("id");
    // Stays null for a missing or non-text id, so a numeric id 5 does not match the text "5".
    const std::string* text = v ? v->GetString() : nullptr;
    if (text && *text == id) return item.AsObject();
  }
  return nullptr;
}

ObjectPtr PublishedControl(const Object* ied, const Value& gocb_ref) {
  ObjectPtr goose = pyv::GetObj(ied, "goose");
  for (const ObjectPtr& block : goosedom::Objects(goose.get(), "publishes")) {
    if (pyv::Equal(pyv::GetOr(block, "gocb_ref"), gocb_ref)) return block;
  }
  return nullptr;
}

}  // namespace acquisition
