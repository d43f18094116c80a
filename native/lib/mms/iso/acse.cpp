#include "mms/iso/acse.h"

#include <string>

#include "asn1/writer.h"
#include "mms/iso/ber_util.h"
#include "mms/iso/error.h"

namespace mms::iso {

const asn1::Oid kMmsApplicationContext = {1, 0, 9506, 2, 3};

namespace {

using asn1::Context;
using asn1::Element;
using asn1::Reader;

constexpr asn1::Tag kAarqTag = asn1::Application(0, true);
constexpr asn1::Tag kAareTag = asn1::Application(1, true);
constexpr asn1::Tag kRlrqTag = asn1::Application(2, true);
constexpr asn1::Tag kRlreTag = asn1::Application(3, true);
constexpr asn1::Tag kAbrtTag = asn1::Application(4, true);
constexpr asn1::Tag kUserInformationTag = Context(30, true);
constexpr asn1::Tag kObjectDescriptorTag = asn1::Universal(7);

// The one element inside an explicit tag.
Element Inner(const Reader& parent, const Element& e) {
  Reader r = parent.Enter(e);
  Element inner = r.Read();
  r.ExpectEnd();
  return inner;
}

asn1::Oid DecodeContextName(const Reader& parent, const Element& e) {
  Element inner = Inner(parent, e);
  if (inner.tag != asn1::kOidTag) {
    Reader::Fail("application context name must be an OBJECT IDENTIFIER", inner.offset);
  }
  return asn1::DecodeOid(inner);
}

// AP-title: form 2 (OID) kept, form 1 (a directory name) skipped.
void DecodeApTitle(const Reader& parent, const Element& e, std::optional<asn1::Oid>& out) {
  Element inner = Inner(parent, e);
  if (inner.tag == asn1::kOidTag) out = asn1::DecodeOid(inner);
}

// AE-qualifier: form 2 (INTEGER) kept, form 1 (a relative distinguished name) skipped.
void DecodeQualifier(const Reader& parent, const Element& e, std::optional<int64_t>& out) {
  Element inner = Inner(parent, e);
  if (inner.tag == asn1::kIntegerTag) out = asn1::DecodeInteger(inner);
}

void DecodeInvocation(const Reader& parent, const Element& e, std::optional<int64_t>& out) {
  Element inner = Inner(parent, e);
  if (inner.tag != asn1::kIntegerTag) {
    Reader::Fail("invocation identifier must be an INTEGER", inner.offset);
  }
  out = asn1::DecodeInteger(inner);
}

// Fields `first` .. `first + 3` of an APDU: AP-title, AE-qualifier, AP- and AE-invocation.
bool DecodeAeField(const Reader& r, const Element& e, uint32_t first, AeTitle& t) {
  if (e.tag.tag_class != asn1::TagClass::kContext || !e.tag.constructed) return false;
  if (e.tag.number == first) {
    DecodeApTitle(r, e, t.ap_title);
  } else if (e.tag.number == first + 1) {
    DecodeQualifier(r, e, t.ae_qualifier);
  } else if (e.tag.number == first + 2) {
    DecodeInvocation(r, e, t.ap_invocation);
  } else if (e.tag.number == first + 3) {
    DecodeInvocation(r, e, t.ae_invocation);
  } else {
    return false;
  }
  return true;
}

External DecodeUserInformation(const Reader& parent, const Element& e) {
  Reader list = parent.Enter(e);
  Element ext = list.Read(asn1::kExternalTag);
  // Further EXTERNALs carry nothing MMS uses.
  Reader r = list.Enter(ext);
  External x;
  if (auto d = r.ReadIf(asn1::kOidTag)) x.direct_reference = asn1::DecodeOid(*d);
  if (auto i = r.ReadIf(asn1::kIntegerTag)) x.indirect_reference = asn1::DecodeInteger(*i);
  r.ReadIf(kObjectDescriptorTag);
  Element enc = r.Read();
  if (enc.tag == Context(0, true)) {
    Reader inner = r.Enter(enc);
    inner.Read();
    inner.ExpectEnd();
    x.value = enc.content;
  } else if (enc.tag == Context(1)) {
    x.value = enc.content;
  } else if (enc.tag == Context(2)) {
    throw IsoError(IsoErrorKind::kProtocol, "ACSE: arbitrary-encoded user information");
  } else {
    Reader::Fail("unknown EXTERNAL encoding " + asn1::TagText(enc.tag), enc.offset);
  }
  r.ExpectEnd();
  return x;
}

// Walks the fields of an APDU with the given tag.
template <typename Field>
void Walk(std::span<const uint8_t> bytes, asn1::Tag tag, Field&& field) {
  Reader top(bytes);
  Element apdu = top.Read(tag);
  top.ExpectEnd();
  Reader r = top.Enter(apdu);
  while (!r.AtEnd()) {
    Element e = r.Read();
    field(r, e);
  }
}

void WriteAeTitle(asn1::Writer& w, uint32_t first, const AeTitle& t) {
  if (t.ap_title) w.Constructed(Context(first, true), [&] { w.Oid(asn1::kOidTag, *t.ap_title); });
  if (t.ae_qualifier) {
    w.Constructed(Context(first + 1, true), [&] { w.Integer(asn1::kIntegerTag, *t.ae_qualifier); });
  }
  if (t.ap_invocation) {
    w.Constructed(Context(first + 2, true),
                  [&] { w.Integer(asn1::kIntegerTag, *t.ap_invocation); });
  }
  if (t.ae_invocation) {
    w.Constructed(Context(first + 3, true),
                  [&] { w.Integer(asn1::kIntegerTag, *t.ae_invocation); });
  }
}

void WriteUserInformation(asn1::Writer& w, int64_t indirect_reference,
                          std::span<const uint8_t> user_data) {
  if (user_data.empty()) return;
  w.Constructed(kUserInformationTag, [&] {
    w.Constructed(asn1::kExternalTag, [&] {
      w.Integer(asn1::kIntegerTag, indirect_reference);
      w.Constructed(Context(0, true), [&] { w.Raw(user_data); });
    });
  });
}

}  // namespace

ApduType PeekApduType(std::span<const uint8_t> bytes) {
  return GuardDecode("ACSE", [&] {
    Reader r(bytes);
    auto e = r.Peek();
    if (!e) Reader::Fail("empty ACSE APDU", 0);
    if (e->tag == kAarqTag) return ApduType::kAarq;
    if (e->tag == kAareTag) return ApduType::kAare;
    if (e->tag == kRlrqTag) return ApduType::kRlrq;
    if (e->tag == kRlreTag) return ApduType::kRlre;
    if (e->tag == kAbrtTag) return ApduType::kAbrt;
    Reader::Fail("unknown ACSE APDU " + asn1::TagText(e->tag), 0);
  });
}

Aarq DecodeAarq(std::span<const uint8_t> bytes) {
  return GuardDecode("ACSE AARQ", [&] {
    Aarq a;
    bool context = false;
    Walk(bytes, kAarqTag, [&](const Reader& r, const Element& e) {
      if (e.tag == Context(1, true)) {
        a.application_context = DecodeContextName(r, e);
        context = true;
      } else if (DecodeAeField(r, e, 2, a.called) || DecodeAeField(r, e, 6, a.calling)) {
      } else if (e.tag == Context(11) || e.tag == Context(12, true)) {
        a.has_authentication = true;
      } else if (e.tag == kUserInformationTag) {
        a.user_information = DecodeUserInformation(r, e);
      }
    });
    if (!context) Reader::Fail("AARQ without application context name", 0);
    return a;
  });
}

Aare DecodeAare(std::span<const uint8_t> bytes) {
  return GuardDecode("ACSE AARE", [&] {
    Aare a;
    bool context = false, result = false;
    Walk(bytes, kAareTag, [&](const Reader& r, const Element& e) {
      if (e.tag == Context(1, true)) {
        a.application_context = DecodeContextName(r, e);
        context = true;
      } else if (e.tag == Context(2, true)) {
        a.result = static_cast<AssociateResult>(
            asn1::DecodeIntegerIn(Inner(r, e), 0, 2, "associate result"));
        result = true;
      } else if (e.tag == Context(3, true)) {
        Element choice = Inner(r, e);
        if (choice.tag != Context(1, true) && choice.tag != Context(2, true)) {
          Reader::Fail("unknown result source " + asn1::TagText(choice.tag), choice.offset);
        }
        a.diagnostic_source = static_cast<int>(choice.tag.number);
        a.diagnostic = asn1::DecodeInteger(Inner(r.Enter(e), choice));
      } else if (DecodeAeField(r, e, 4, a.responding)) {
      } else if (e.tag == kUserInformationTag) {
        a.user_information = DecodeUserInformation(r, e);
      }
    });
    if (!context || !result) Reader::Fail("AARE without context name or result", 0);
    return a;
  });
}

Release DecodeRelease(std::span<const uint8_t> bytes, ApduType type) {
  return GuardDecode(type == ApduType::kRlrq ? "ACSE RLRQ" : "ACSE RLRE", [&] {
    Release rel;
    Walk(bytes, type == ApduType::kRlrq ? kRlrqTag : kRlreTag,
         [&](const Reader& r, const Element& e) {
           if (e.tag == Context(0)) {
             rel.reason = asn1::DecodeInteger(e);
           } else if (e.tag == kUserInformationTag) {
             rel.user_information = DecodeUserInformation(r, e);
           }
         });
    return rel;
  });
}

Abrt DecodeAbrt(std::span<const uint8_t> bytes) {
  return GuardDecode("ACSE ABRT", [&] {
    Abrt a;
    Walk(bytes, kAbrtTag, [&](const Reader& r, const Element& e) {
      if (e.tag == Context(0)) {
        a.source = asn1::DecodeIntegerIn(e, 0, 1, "abort source");
      } else if (e.tag == Context(1)) {
        a.diagnostic = asn1::DecodeInteger(e);
      } else if (e.tag == kUserInformationTag) {
        a.user_information = DecodeUserInformation(r, e);
      }
    });
    return a;
  });
}

std::vector<uint8_t> EncodeAarq(const asn1::Oid& application_context, const AeTitle& called,
                                const AeTitle& calling, int64_t indirect_reference,
                                std::span<const uint8_t> user_data) {
  asn1::Writer w;
  w.Constructed(kAarqTag, [&] {
    w.Constructed(Context(1, true), [&] { w.Oid(asn1::kOidTag, application_context); });
    WriteAeTitle(w, 2, called);
    WriteAeTitle(w, 6, calling);
    WriteUserInformation(w, indirect_reference, user_data);
  });
  return w.Take();
}

std::vector<uint8_t> EncodeAare(const asn1::Oid& application_context, AssociateResult result,
                                int diagnostic_source, int64_t diagnostic,
                                const AeTitle& responding, int64_t indirect_reference,
                                std::span<const uint8_t> user_data) {
  asn1::Writer w;
  w.Constructed(kAareTag, [&] {
    w.Constructed(Context(1, true), [&] { w.Oid(asn1::kOidTag, application_context); });
    w.Constructed(Context(2, true),
                  [&] { w.Integer(asn1::kIntegerTag, static_cast<int64_t>(result)); });
    w.Constructed(Context(3, true), [&] {
      w.Constructed(Context(diagnostic_source == 2 ? 2 : 1, true),
                    [&] { w.Integer(asn1::kIntegerTag, diagnostic); });
    });
    WriteAeTitle(w, 4, responding);
    WriteUserInformation(w, indirect_reference, user_data);
  });
  return w.Take();
}

std::vector<uint8_t> EncodeRelease(ApduType type, int64_t indirect_reference,
                                   std::span<const uint8_t> user_data) {
  asn1::Writer w;
  w.Constructed(type == ApduType::kRlrq ? kRlrqTag : kRlreTag, [&] {
    w.Integer(Context(0), 0);
    WriteUserInformation(w, indirect_reference, user_data);
  });
  return w.Take();
}

std::vector<uint8_t> EncodeAbrt(int64_t source) {
  asn1::Writer w;
  w.Constructed(kAbrtTag, [&] { w.Integer(Context(0), source); });
  return w.Take();
}

}  // namespace mms::iso
