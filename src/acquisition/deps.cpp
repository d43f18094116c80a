#include "acquisition/deps.h"

#include <utility>

#include "native/worker.h"

namespace acquisition {

namespace {

class NativeWorker : public Worker {
 public:
  explicit NativeWorker(std::unique_ptr<native::Worker> w) : w_(std::move(w)) {}
  Value Request(std::string_view op, std::chrono::milliseconds timeout,
                const ObjectPtr& payload) override {
    std::optional<Value> reply = w_->Request(op, timeout, payload);
    return reply ? std::move(*reply) : Value();
  }
  void Close() override { w_->Close(); }

 private:
  std::unique_ptr<native::Worker> w_;
};

}  // namespace

StartWorker NativeStart() {
  return [](const std::string& executable, EventFunc on_event) -> WorkerPtr {
    return std::make_shared<NativeWorker>(native::Worker::Start(executable, std::move(on_event)));
  };
}

}  // namespace acquisition
