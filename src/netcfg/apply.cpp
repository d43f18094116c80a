// Apply and the road of every reviewed change list to the elevated helper.
#include <sys/stat.h>

#include <filesystem>

#include "netcfg/helper.h"
#include "netcfg/journal.h"
#include "netcfg/service.h"
#include "netcfg/values.h"
#include "store/fileio/fileio.h"

namespace netcfg {
namespace fs = std::filesystem;

void MakePrivateFolder(const std::string& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw std::system_error(ec, "mkdir " + folder);
  for (fs::path p = folder; p.filename() == "requests" || p.filename() == "network";
       p = p.parent_path()) {
    chmod(p.c_str(), 0700);
  }
}

std::string RequestsFolder(const std::string& data_dir) {
  return (fs::path(data_dir) / "network" / "requests").string();
}

std::pair<std::vector<Row>, std::map<std::string, std::string>> SplitRows(
    const std::vector<Row>& rows) {
  std::pair<std::vector<Row>, std::map<std::string, std::string>> out;
  for (const Row& row : rows) {
    if (row.ied_id.rfind("snmp:", 0) == 0) {
      out.second[row.ied_id.substr(5)] = row.proposed;
    } else {
      out.first.push_back(row);
    }
  }
  return out;
}

std::string NetworkService::RequestsFolder() const {
  return requests.empty() ? netcfg::RequestsFolder(directory) : requests;
}

Journal& NetworkService::ChangeJournal() {
  std::lock_guard lock(mu_);
  if (!journal) {
    const base::Clock* c = clock;
    journal = std::make_shared<Journal>(Journal::PathIn(directory), [c] { return c->Now(); });
  }
  return *journal;
}

pyjson::ListPtr NetworkService::RunHelper(const std::string& action, const pyjson::List& items,
                                          const std::string& fingerprint) {
  const std::string folder = RequestsFolder();
  MakePrivateFolder(folder);
  const std::string request_path =
      (fs::path(folder) / (action + "-" + (new_id ? new_id() : RandomHex()) + ".json")).string();
  auto copies = std::make_shared<pyjson::List>();
  std::vector<pyjson::ObjectPtr> items_copied;
  for (const pyjson::Value& item : items) {
    if (!item.IsObject()) continue;
    pyjson::ObjectPtr copy = CopyObject(*item.AsObject());
    copy->Delete("description");
    copies->push_back(copy);
    items_copied.push_back(copy);
  }
  pyjson::ObjectPtr request = pyjson::NewObjectSize(3);
  request->Set("action", action);
  request->Set("fingerprint", fingerprint);
  request->Set("items", copies);
  const std::string bytes = pyjson::Dumps(request);
  store::fileio::WriteSynced(request_path, bytes);
  chmod(request_path.c_str(), 0600);
  const std::vector<std::string> args = {"--network-helper", request_path,
                                         store::fileio::Sha256Hex(bytes), program};
  Journal& journal_file = ChangeJournal();
  WaitFor(request_path, true);
  struct Unmark {
    const std::string& path;
    ~Unmark() { WaitFor(path, false); }
  } unmark{request_path};
  try {
    elevator->Elevate(executable, args);
  } catch (const std::exception& e) {
    if (platform::IsNotPermitted(e)) throw apperr::New(e.what());
    throw;
  }
  const std::map<std::string, pyjson::ObjectPtr> results =
      ReadHelperResult(WithSuffix(request_path, ".result.json"));
  pyjson::ListPtr out = JournalResults(journal_file, action, items_copied, fingerprint, results);
  MarkJournaled(request_path);
  return out;
}

pyjson::ObjectPtr NetworkService::Apply(const pyjson::Value& fingerprint,
                                        const pyjson::Value& confirm) {
  if (!(confirm.IsBool() && confirm.AsBool())) {
    throw apperr::New("Review the change list and confirm it before applying");
  }
  const std::string fp = fingerprint.IsString() ? fingerprint.AsString() : "";
  const std::optional<StoredPreview> stored =
      fingerprint.IsString() ? Stored(fp) : std::optional<StoredPreview>();
  if (!stored) throw Conflict("This preview has expired. Review the changes again.");
  ClearCache();
  const auto [answer, plan] =
      PreviewPlanned(pyjson::Value(stored->guid), stored->strategy, stored->manual);
  if (plan.fingerprint != fp) {
    throw Conflict("The network changed since you reviewed it. Review the new change list.",
                   pyjson::Value(plan.fingerprint));
  }
  if (!plan.ready) throw apperr::New("Fix the highlighted address problems before applying");
  const pyjson::ListPtr adds = OwnedAdds(*plan.items);
  pyjson::ListPtr results =
      adds->empty() ? std::make_shared<pyjson::List>() : RunHelper("apply", *adds, fp);
  bool failed = false;
  for (const pyjson::Value& r : *results) {
    const pyjson::Value* ok = r.IsObject() ? r.AsObject()->Find("ok") : nullptr;
    if (!ok) throw apperr::KeyError("ok");
    failed = failed || !Truthy(*ok);
  }
  if (!failed) {
    const auto [ied_rows, snmp_ips] = SplitRows(plan.rows);
    if (snmp && !snmp_ips.empty()) snmp->SetSNMPLabIPs(snmp_ips);
    projects->EnterLabMode(ied_rows, plan.adapter);
  }
  ClearCache();
  pyjson::ObjectPtr out = pyjson::NewObjectSize(3);
  out->Set("results", results);
  out->Set("applied", !failed);
  out->Set("message", failed ? "Some changes failed; nothing else was switched. See each line "
                               "for the reason."
                             : "Lab network is ready. Press Run to start the IEDs on the network.");
  return out;
}

}  // namespace netcfg
