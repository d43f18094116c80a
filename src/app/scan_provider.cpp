#include "app/scan_provider.h"

#include "tools/scan/service.h"

namespace app {

namespace {

class ScannerAdapter final : public Scanner {
 public:
  ScannerAdapter(const Options& options, std::shared_ptr<tools::memory::Store> store)
      : store_(std::move(store)), service_(options.Native("tavrin_live"), store_.get()) {}
  void OnChange(ChangeHook hook) override { service_.OnChange(std::move(hook)); }
  bool Scanning() override { return service_.Scanning(); }
  void Stop() override { service_.Stop(); }
  tools::scan::Service& service() { return service_; }

 private:
  std::shared_ptr<tools::memory::Store> store_;  // outlives the service that uses it
  tools::scan::Service service_;
};

}  // namespace

std::shared_ptr<Scanner> MakeScanner(const Options& options,
                                     std::shared_ptr<tools::memory::Store> store) {
  return std::make_shared<ScannerAdapter>(options, std::move(store));
}

tools::scan::Service* ScanService(Scanner& scanner) {
  auto* adapter = dynamic_cast<ScannerAdapter*>(&scanner);
  return adapter ? &adapter->service() : nullptr;
}

}  // namespace app
