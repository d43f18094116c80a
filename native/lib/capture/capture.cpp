#include "capture/capture.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <pcap/pcap.h>

#include <cstring>
#include <mutex>
#include <string_view>

namespace capture {
namespace {

// The functions taken from the library, in the order in which they are looked up.
struct Functions {
  decltype(&pcap_create) create;
  decltype(&pcap_set_snaplen) set_snaplen;
  decltype(&pcap_set_promisc) set_promisc;
  decltype(&pcap_set_immediate_mode) set_immediate_mode;
  decltype(&pcap_set_buffer_size) set_buffer_size;
  decltype(&pcap_activate) activate;
  decltype(&pcap_setdirection) setdirection;
  decltype(&pcap_compile) compile;
  decltype(&pcap_setfilter) setfilter;
  decltype(&pcap_freecode) freecode;
  decltype(&pcap_setnonblock) setnonblock;
  decltype(&pcap_get_selectable_fd) get_selectable_fd;
  decltype(&pcap_next_ex) next_ex;
  decltype(&pcap_sendpacket) sendpacket;
  decltype(&pcap_geterr) geterr;
  decltype(&pcap_statustostr) statustostr;
  decltype(&pcap_close) close;
  decltype(&pcap_findalldevs) findalldevs;
  decltype(&pcap_freealldevs) freealldevs;
  decltype(&pcap_lib_version) lib_version;
};

struct Loaded {
  Functions f{};
  std::optional<Error> error;
};

template <typename T>
bool Find(void* library, const char* name, T& slot, std::optional<Error>& error) {
  if (error) return false;
  void* symbol = ::dlsym(library, name);
  if (symbol == nullptr) {
    error.emplace(ErrorKind::kTooOld, fmt::format("libpcap is too old: {} is missing", name));
    return false;
  }
  slot = reinterpret_cast<T>(symbol);
  return true;
}

Loaded LoadOnce() {
  Loaded loaded;
  void* library = ::dlopen("libpcap.so.0.8", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = ::dlerror();
    loaded.error.emplace(ErrorKind::kNotInstalled,
                         std::string("libpcap is not installed: ") + (why ? why : "not found"));
    return loaded;
  }
  Functions& f = loaded.f;
  std::optional<Error>& e = loaded.error;
  Find(library, "pcap_create", f.create, e);
  Find(library, "pcap_set_snaplen", f.set_snaplen, e);
  Find(library, "pcap_set_promisc", f.set_promisc, e);
  Find(library, "pcap_set_immediate_mode", f.set_immediate_mode, e);
  Find(library, "pcap_set_buffer_size", f.set_buffer_size, e);
  Find(library, "pcap_activate", f.activate, e);
  Find(library, "pcap_setdirection", f.setdirection, e);
  Find(library, "pcap_compile", f.compile, e);
  Find(library, "pcap_setfilter", f.setfilter, e);
  Find(library, "pcap_freecode", f.freecode, e);
  Find(library, "pcap_setnonblock", f.setnonblock, e);
  Find(library, "pcap_get_selectable_fd", f.get_selectable_fd, e);
  Find(library, "pcap_next_ex", f.next_ex, e);
  Find(library, "pcap_sendpacket", f.sendpacket, e);
  Find(library, "pcap_geterr", f.geterr, e);
  Find(library, "pcap_statustostr", f.statustostr, e);
  Find(library, "pcap_close", f.close, e);
  Find(library, "pcap_findalldevs", f.findalldevs, e);
  Find(library, "pcap_freealldevs", f.freealldevs, e);
  Find(library, "pcap_lib_version", f.lib_version, e);
  // The library stays loaded for the life of the process.
  return loaded;
}

const Functions& Lib() {
  static const Loaded loaded = LoadOnce();
  if (loaded.error) throw *loaded.error;
  return loaded.f;
}

pcap_t* P(void* p) { return static_cast<pcap_t*>(p); }

// A text of at most `limit` bytes up to its first NUL.
std::string Bounded(const char* text, size_t limit) {
  if (text == nullptr) return {};
  return std::string(text, ::strnlen(text, limit));
}

std::string ErrorText(pcap_t* p) {
  const std::string text = Bounded(Lib().geterr(p), 256);
  return text.empty() ? "unknown libpcap error" : text;
}

// A pseudo device that is not a network interface.
bool IsPseudo(std::string_view name) {
  return name == "any" || name.starts_with("nflog") || name.starts_with("nfqueue") ||
         name.starts_with("usbmon") || name.starts_with("bluetooth") || name.starts_with("dbus") ||
         name.starts_with("rpcap") || name.find(':') != std::string_view::npos;
}

}  // namespace

void Load() { Lib(); }

std::string Version() { return Bounded(Lib().lib_version(), 256); }

std::vector<Device> Devices() {
  const Functions& f = Lib();
  pcap_if_t* list = nullptr;
  char error[PCAP_ERRBUF_SIZE] = {};
  if (f.findalldevs(&list, error) != 0) throw Error(ErrorKind::kOpen, Bounded(error, sizeof error));
  std::vector<Device> devices;
  for (pcap_if_t* d = list; d != nullptr; d = d->next) {
    if (d->name == nullptr || IsPseudo(d->name)) continue;
    devices.push_back(
        {d->name, d->description ? d->description : "", (d->flags & PCAP_IF_LOOPBACK) != 0});
  }
  f.freealldevs(list);
  return devices;
}

std::unique_ptr<Handle> Handle::Open(const std::string& device, const OpenOptions& options) {
  const Functions& f = Lib();
  char error[PCAP_ERRBUF_SIZE] = {};
  pcap_t* p = f.create(device.c_str(), error);
  if (p == nullptr) throw Error(ErrorKind::kOpen, Bounded(error, sizeof error));
  std::unique_ptr<Handle> handle(new Handle(p));
  f.set_snaplen(p, options.snapshot_length);
  f.set_promisc(p, options.promiscuous ? 1 : 0);
  f.set_immediate_mode(p, options.immediate ? 1 : 0);
  if (options.buffer_size > 0) f.set_buffer_size(p, options.buffer_size);
  const int status = f.activate(p);
  if (status < 0) {
    std::string text = status == PCAP_ERROR ? ErrorText(p) : Bounded(f.statustostr(status), 256);
    if (status == PCAP_ERROR_NO_SUCH_DEVICE || status == PCAP_ERROR_PERM_DENIED) {
      const std::string detail = Bounded(f.geterr(p), 256);
      if (!detail.empty()) text += ": " + detail;
    }
    throw Error(status == PCAP_ERROR_PERM_DENIED ? ErrorKind::kPermission : ErrorKind::kOpen, text);
  }
  if (options.direction) {
    const pcap_direction_t d = *options.direction == Direction::kIn    ? PCAP_D_IN
                               : *options.direction == Direction::kOut ? PCAP_D_OUT
                                                                       : PCAP_D_INOUT;
    if (f.setdirection(p, d) != 0) throw Error(ErrorKind::kDirection, ErrorText(p));
  }
  if (!options.filter.empty()) {
    bpf_program program{};
    if (f.compile(p, &program, options.filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) {
      throw Error(ErrorKind::kFilter, ErrorText(p));
    }
    const int set = f.setfilter(p, &program);
    f.freecode(&program);
    if (set != 0) throw Error(ErrorKind::kApplyFilter, ErrorText(p));
  }
  if (options.non_blocking && f.setnonblock(p, 1, error) != 0) {
    throw Error(ErrorKind::kNonBlocking, Bounded(error, sizeof error));
  }
  return handle;
}

Handle::~Handle() { Close(); }

int Handle::fd() const { return pcap_ ? Lib().get_selectable_fd(P(pcap_)) : -1; }

bool Handle::Next(std::vector<uint8_t>& frame) {
  if (pcap_ == nullptr) throw Error(ErrorKind::kReceive, "the adapter is closed");
  pcap_pkthdr* header = nullptr;
  const u_char* data = nullptr;
  const int result = Lib().next_ex(P(pcap_), &header, &data);
  if (result == 0 || result == PCAP_ERROR_BREAK) return false;
  if (result != 1) throw Error(ErrorKind::kReceive, ErrorText(P(pcap_)));
  if (header == nullptr || data == nullptr || header->caplen == 0) return false;
  frame.assign(data, data + header->caplen);
  return true;
}

void Handle::Send(std::span<const uint8_t> frame) {
  if (pcap_ == nullptr) throw Error(ErrorKind::kSend, "the adapter is closed");
  if (Lib().sendpacket(P(pcap_), frame.data(), static_cast<int>(frame.size())) != 0) {
    throw Error(ErrorKind::kSend, ErrorText(P(pcap_)));
  }
}

std::string Handle::LastError() const {
  if (pcap_ == nullptr) return "the adapter is closed";
  return ErrorText(P(pcap_));
}

void Handle::Close() {
  if (pcap_ == nullptr) return;
  Lib().close(P(pcap_));
  pcap_ = nullptr;
}

}  // namespace capture
