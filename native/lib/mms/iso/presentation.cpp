#include "mms/iso/presentation.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "asn1/writer.h"
#include "mms/iso/ber_util.h"
#include "mms/iso/error.h"

namespace mms::iso {

const asn1::Oid kAcseAbstractSyntax = {2, 2, 1, 0, 1};
const asn1::Oid kMmsAbstractSyntax = {1, 0, 9506, 2, 1};
const asn1::Oid kBerTransferSyntax = {2, 1, 1};

namespace {

using asn1::Context;
using asn1::Element;
using asn1::Reader;

constexpr asn1::Tag kModeSelectorTag = Context(0, true);
constexpr asn1::Tag kNormalModeTag = Context(2, true);
constexpr asn1::Tag kFullyEncodedTag = asn1::Application(1, true);
constexpr asn1::Tag kSimplyEncodedTag = asn1::Application(0);
constexpr int64_t kNormalMode = 1;

[[noreturn]] void Unsupported(const std::string& what) {
  throw IsoError(IsoErrorKind::kProtocol, "presentation: " + what);
}

std::vector<uint8_t> Selector(const Element& e) {
  auto octets = asn1::DecodeOctetString(e);
  if (octets.size() > kMaxPresentationSelector) {
    Reader::Fail("presentation selector too long", e.offset);
  }
  return octets;
}

Pdv DecodePdv(Reader& list) {
  Element item = list.Read(asn1::kSequenceTag);
  Reader r = list.Enter(item);
  r.ReadIf(asn1::kOidTag);  // transfer-syntax-name: BER is the only one we speak
  Pdv pdv;
  pdv.context_id = asn1::DecodeIntegerIn(r.Read(asn1::kIntegerTag), 1, INT32_MAX,
                                         "presentation context identifier");
  Element values = r.Read();
  if (values.tag == Context(0, true)) {
    Reader inner = r.Enter(values);
    inner.Read();  // exactly one complete value
    inner.ExpectEnd();
    pdv.value = values.content;
  } else if (values.tag == Context(1)) {
    pdv.value = values.content;
  } else if (values.tag == Context(2)) {
    Unsupported("arbitrary (bit string) data values are not supported");
  } else {
    Reader::Fail("unknown presentation-data-values choice " + asn1::TagText(values.tag),
                 values.offset);
  }
  r.ExpectEnd();
  return pdv;
}

std::vector<Pdv> DecodeFullyEncoded(const Reader& parent, const Element& e) {
  std::vector<Pdv> pdvs;
  Reader list = parent.Enter(e);
  while (!list.AtEnd()) {
    if (pdvs.size() == kMaxPdvs) {
      throw IsoError(IsoErrorKind::kTooLarge, "presentation: too many presentation data values");
    }
    pdvs.push_back(DecodePdv(list));
  }
  return pdvs;
}

// User-data: fully-encoded only.
bool TryUserData(const Reader& parent, const Element& e, std::vector<Pdv>& out) {
  if (e.tag == kFullyEncodedTag) {
    out = DecodeFullyEncoded(parent, e);
    return true;
  }
  if (e.tag == kSimplyEncodedTag) Unsupported("simply-encoded user data is not supported");
  return false;
}

void CheckMode(const Reader& parent, const Element& e) {
  Reader m = parent.Enter(e);
  int64_t mode = asn1::DecodeInteger(m.Read(Context(0)));
  if (mode != kNormalMode) Unsupported("only the normal mode is supported");
}

std::vector<PresentationContext> DecodeContextList(const Reader& parent, const Element& e) {
  std::vector<PresentationContext> list;
  Reader r = parent.Enter(e);
  while (!r.AtEnd()) {
    if (list.size() == kMaxContexts) {
      throw IsoError(IsoErrorKind::kTooLarge, "presentation: too many contexts proposed");
    }
    Element item = r.Read(asn1::kSequenceTag);
    Reader ir = r.Enter(item);
    PresentationContext c;
    c.id = asn1::DecodeIntegerIn(ir.Read(asn1::kIntegerTag), 1, INT32_MAX,
                                 "presentation context identifier");
    c.abstract_syntax = asn1::DecodeOid(ir.Read(asn1::kOidTag));
    Element ts = ir.Read(asn1::kSequenceTag);
    Reader tr = ir.Enter(ts);
    while (!tr.AtEnd()) {
      if (c.transfer_syntaxes.size() == kMaxContexts) {
        throw IsoError(IsoErrorKind::kTooLarge, "presentation: too many transfer syntaxes");
      }
      c.transfer_syntaxes.push_back(asn1::DecodeOid(tr.Read(asn1::kOidTag)));
    }
    ir.ExpectEnd();
    list.push_back(std::move(c));
  }
  return list;
}

std::vector<ContextResultItem> DecodeResultList(const Reader& parent, const Element& e) {
  std::vector<ContextResultItem> list;
  Reader r = parent.Enter(e);
  while (!r.AtEnd()) {
    if (list.size() == kMaxContexts) {
      throw IsoError(IsoErrorKind::kTooLarge, "presentation: too many context results");
    }
    Element item = r.Read(asn1::kSequenceTag);
    Reader ir = r.Enter(item);
    ContextResultItem c;
    c.result = static_cast<ContextResult>(
        asn1::DecodeIntegerIn(ir.Read(Context(0)), 0, 2, "presentation context result"));
    if (auto ts = ir.ReadIf(Context(1))) c.transfer_syntax = asn1::DecodeOid(*ts);
    if (auto pr = ir.ReadIf(Context(2))) c.provider_reason = asn1::DecodeInteger(*pr);
    ir.ExpectEnd();
    list.push_back(std::move(c));
  }
  return list;
}

// CP-type and CPA-PPDU: a SET with the mode selector (normal mode only) and the
// normal-mode parameters, whose fields go to field(reader, element) in order.
template <typename Field>
void WalkNormalMode(std::span<const uint8_t> bytes, Field&& field) {
  Reader top(bytes);
  Element ppdu = top.Read(asn1::kSetTag);
  top.ExpectEnd();
  Reader set = top.Enter(ppdu);
  bool mode = false;
  std::optional<Element> normal;
  while (!set.AtEnd()) {
    Element e = set.Read();
    if (e.tag == kModeSelectorTag) {
      CheckMode(set, e);
      mode = true;
    } else if (e.tag == kNormalModeTag) {
      normal = e;
    }
  }
  if (!mode) Reader::Fail("no mode selector", ppdu.offset);
  if (!normal) Unsupported("no normal-mode parameters");
  Reader r = set.Enter(*normal);
  while (!r.AtEnd()) {
    Element e = r.Read();
    field(r, e);
  }
}

void WritePdvList(asn1::Writer& w, int64_t context_id, std::span<const uint8_t> value) {
  w.Constructed(kFullyEncodedTag, [&] {
    w.Constructed(asn1::kSequenceTag, [&] {
      w.Integer(asn1::kIntegerTag, context_id);
      w.Constructed(Context(0, true), [&] { w.Raw(value); });
    });
  });
}

void WriteResults(asn1::Writer& w, asn1::Tag tag, std::span<const ContextResultItem> results) {
  w.Constructed(tag, [&] {
    for (const auto& r : results) {
      w.Constructed(asn1::kSequenceTag, [&] {
        w.Integer(Context(0), static_cast<int64_t>(r.result));
        if (r.transfer_syntax) w.Oid(Context(1), *r.transfer_syntax);
        if (r.provider_reason) w.Integer(Context(2), *r.provider_reason);
      });
    }
  });
}

void WriteMode(asn1::Writer& w) {
  w.Constructed(kModeSelectorTag, [&] { w.Integer(Context(0), kNormalMode); });
}

void Append(std::vector<uint8_t>& out, asn1::Writer& w) {
  const auto& b = w.bytes();
  out.insert(out.end(), b.begin(), b.end());
}

}  // namespace

ConnectPpdu DecodeConnectPpdu(std::span<const uint8_t> bytes) {
  return GuardDecode("presentation CP", [&] {
    ConnectPpdu p;
    WalkNormalMode(bytes, [&](const Reader& r, const Element& e) {
      if (e.tag == Context(1)) {
        p.calling_selector = Selector(e);
      } else if (e.tag == Context(2)) {
        p.called_selector = Selector(e);
      } else if (e.tag == Context(4, true)) {
        p.contexts = DecodeContextList(r, e);
      } else {
        // Protocol version, default context, requirements, options: nothing to act on.
        TryUserData(r, e, p.user_data);
      }
    });
    return p;
  });
}

AcceptPpdu DecodeAcceptPpdu(std::span<const uint8_t> bytes) {
  return GuardDecode("presentation CPA", [&] {
    AcceptPpdu p;
    WalkNormalMode(bytes, [&](const Reader& r, const Element& e) {
      if (e.tag == Context(3)) {
        p.responding_selector = Selector(e);
      } else if (e.tag == Context(5, true)) {
        p.results = DecodeResultList(r, e);
      } else {
        TryUserData(r, e, p.user_data);
      }
    });
    return p;
  });
}

RefusePpdu DecodeRefusePpdu(std::span<const uint8_t> bytes) {
  return GuardDecode("presentation CPR", [&] {
    Reader top(bytes);
    Element cpr = top.Read();
    top.ExpectEnd();
    if (cpr.tag == asn1::kSetTag) Unsupported("X.410-mode CPR is not supported");
    if (cpr.tag != asn1::kSequenceTag) {
      Reader::Fail("CPR must be a SEQUENCE, found " + asn1::TagText(cpr.tag), cpr.offset);
    }
    RefusePpdu p;
    Reader r = top.Enter(cpr);
    while (!r.AtEnd()) {
      Element e = r.Read();
      if (e.tag == Context(3)) {
        p.responding_selector = Selector(e);
      } else if (e.tag == Context(5, true)) {
        p.results = DecodeResultList(r, e);
      } else if (e.tag == Context(10)) {
        p.provider_reason = asn1::DecodeInteger(e);
      } else {
        TryUserData(r, e, p.user_data);
      }
    }
    return p;
  });
}

AbortPpdu DecodeAbortPpdu(std::span<const uint8_t> bytes) {
  return GuardDecode("presentation abort", [&] {
    Reader top(bytes);
    Element a = top.Read();
    top.ExpectEnd();
    AbortPpdu p;
    Reader r = top.Enter(a);
    if (a.tag == Context(0, true)) {  // ARU, normal mode
      while (!r.AtEnd()) {
        Element e = r.Read();
        TryUserData(r, e, p.user_data);  // the context list needs no action
      }
    } else if (a.tag == asn1::kSequenceTag) {  // ARP
      p.provider = true;
      if (auto reason = r.ReadIf(Context(0))) p.provider_reason = asn1::DecodeInteger(*reason);
      r.ReadIf(Context(1));
      r.ExpectEnd();
    } else if (a.tag != asn1::kSetTag) {  // a SET is an X.410-mode ARU: no user data for us
      Reader::Fail("unknown abort PPDU " + asn1::TagText(a.tag), a.offset);
    }
    return p;
  });
}

std::vector<Pdv> DecodeUserData(std::span<const uint8_t> bytes) {
  return GuardDecode("presentation user data", [&] {
    Reader top(bytes);
    Element e = top.Read();
    top.ExpectEnd();
    std::vector<Pdv> pdvs;
    if (!TryUserData(top, e, pdvs)) {
      Reader::Fail("expected fully-encoded data, found " + asn1::TagText(e.tag), e.offset);
    }
    return pdvs;
  });
}

void AppendConnectPpdu(std::vector<uint8_t>& out, std::span<const uint8_t> calling_selector,
                       std::span<const uint8_t> called_selector,
                       std::span<const PresentationContext> contexts, int64_t context_id,
                       std::span<const uint8_t> value) {
  asn1::Writer w;
  w.Constructed(asn1::kSetTag, [&] {
    WriteMode(w);
    w.Constructed(kNormalModeTag, [&] {
      if (!calling_selector.empty()) w.OctetString(Context(1), calling_selector);
      if (!called_selector.empty()) w.OctetString(Context(2), called_selector);
      w.Constructed(Context(4, true), [&] {
        for (const auto& c : contexts) {
          w.Constructed(asn1::kSequenceTag, [&] {
            w.Integer(asn1::kIntegerTag, c.id);
            w.Oid(asn1::kOidTag, c.abstract_syntax);
            w.Constructed(asn1::kSequenceTag, [&] {
              for (const auto& ts : c.transfer_syntaxes) w.Oid(asn1::kOidTag, ts);
            });
          });
        }
      });
      WritePdvList(w, context_id, value);
    });
  });
  Append(out, w);
}

void AppendAcceptPpdu(std::vector<uint8_t>& out, std::span<const uint8_t> responding_selector,
                      std::span<const ContextResultItem> results, int64_t context_id,
                      std::span<const uint8_t> value) {
  asn1::Writer w;
  w.Constructed(asn1::kSetTag, [&] {
    WriteMode(w);
    w.Constructed(kNormalModeTag, [&] {
      if (!responding_selector.empty()) w.OctetString(Context(3), responding_selector);
      WriteResults(w, Context(5, true), results);
      WritePdvList(w, context_id, value);
    });
  });
  Append(out, w);
}

void AppendRefusePpdu(std::vector<uint8_t>& out, std::span<const uint8_t> responding_selector,
                      std::span<const ContextResultItem> results,
                      std::optional<int64_t> provider_reason, int64_t context_id,
                      std::span<const uint8_t> value) {
  asn1::Writer w;
  w.Constructed(asn1::kSequenceTag, [&] {
    if (!responding_selector.empty()) w.OctetString(Context(3), responding_selector);
    if (!results.empty()) WriteResults(w, Context(5, true), results);
    if (provider_reason) w.Integer(Context(10), *provider_reason);
    if (!value.empty()) WritePdvList(w, context_id, value);
  });
  Append(out, w);
}

void AppendAbortPpdu(std::vector<uint8_t>& out, int64_t context_id,
                     std::span<const uint8_t> value) {
  asn1::Writer w;
  w.Constructed(Context(0, true), [&] {
    if (!value.empty()) WritePdvList(w, context_id, value);
  });
  Append(out, w);
}

void AppendUserData(std::vector<uint8_t>& out, int64_t context_id, std::span<const uint8_t> value) {
  asn1::Writer w;
  WritePdvList(w, context_id, value);
  Append(out, w);
}

std::vector<ContextResultItem> AnswerContexts(std::span<const PresentationContext> proposed) {
  std::vector<ContextResultItem> results;
  for (const auto& c : proposed) {
    ContextResultItem r;
    bool known =
        c.abstract_syntax == kAcseAbstractSyntax || c.abstract_syntax == kMmsAbstractSyntax;
    bool ber = std::find(c.transfer_syntaxes.begin(), c.transfer_syntaxes.end(),
                         kBerTransferSyntax) != c.transfer_syntaxes.end();
    if (known && ber) {
      r.transfer_syntax = kBerTransferSyntax;
    } else {
      r.result = ContextResult::kProviderRejection;
      r.provider_reason =
          known ? kReasonTransferSyntaxesNotSupported : kReasonAbstractSyntaxNotSupported;
    }
    results.push_back(std::move(r));
  }
  return results;
}

}  // namespace mms::iso
