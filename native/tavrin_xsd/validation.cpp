#include "tavrin_xsd/validation.h"

#include <fcntl.h>
#include <libxml/SAX2.h>
#include <libxml/encoding.h>
#include <libxml/hash.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlschemas.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <vector>

#include "tavrin_xsd/reply.h"

namespace tavrin_xsd {
namespace {

static_assert(kParseOptions ==
              (XML_PARSE_NONET | XML_PARSE_NOCDATA | XML_PARSE_COMPACT | XML_PARSE_BIG_LINES));

// A source is parsed with the library's per-node limits (10,000,000 bytes of one comment, text,
// attribute value or instruction) lifted, so that every file the engine's own reader takes within
// the SCL limit is judged by its schema; the file limit bounds each node instead. The same option
// lifts the library's depth limit and its bounds on entity expansion: the worker keeps the depth
// limit by its own check, and a document type (the only place entities are declared) puts the
// ordinary limits back for the rest of the document.
constexpr int kSourceParseOptions = kParseOptions | XML_PARSE_HUGE;
static_assert(XML_PARSE_HUGE == 524288);

// Elements nest at most this deep below the root's parent, as the library allows without the
// huge option; its words for a deeper one are kept.
constexpr int kMaxElementDepth = 256;
constexpr char kTooDeepMessage[] = "Excessive depth in document: 256 use XML_PARSE_HUGE option\n";

constexpr size_t kFirstReadBuffer = 1024 * 1024;
// Errors written into a verdict; all are counted.
constexpr size_t kMaxListedErrors = 100;

constexpr int kUndeclaredEntityError = XML_ERR_UNDECLARED_ENTITY;    // 26
constexpr int kUndeclaredEntityWarning = XML_WAR_UNDECLARED_ENTITY;  // 27
static_assert(kUndeclaredEntityError == 26 && kUndeclaredEntityWarning == 27);

struct ErrorRecord {
  int code = 0;
  int level = 0;
  int64_t line = 0;
  int column = 0;
  std::string message;
  std::string file;
};

// The errors of one parse, schema compilation or validation: all are counted, the first ones
// kept (a large broken file can raise millions, and only the first are ever listed), together
// with what judging a parse needs of the rest. `failed` is set when an error could not be
// recorded for lack of memory.
struct ErrorList {
  std::vector<ErrorRecord> records;  // the first kMaxListedErrors
  size_t count = 0;
  std::optional<ErrorRecord> first_error;  // the first of level error or above
  bool refusing = false;  // an error above warning that is not an undeclared entity
  bool failed = false;
};

constexpr char kHex[] = "0123456789abcdef";

void AppendHexByte(std::string& out, unsigned char c) {
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

}  // namespace

std::string detail::ErrorMessageText(const char* raw) {
  std::string_view m = raw == nullptr ? std::string_view() : std::string_view(raw);
  if (m.empty() || m == "\n") return "unknown error";
  if (m.back() == '\n') m.remove_suffix(1);
  if (IsWellFormedUtf8(m)) return std::string(m);
  std::string out;
  for (char ch : m) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) {
      AppendHexByte(out, c);
    } else {
      out += ch;
    }
  }
  return out;
}

namespace {

std::string FileText(const char* raw) {
  if (raw == nullptr) return "<string>";
  std::string_view f(raw);
  if (IsWellFormedUtf8(f)) return std::string(f);
  std::string out;  // read as ISO 8859-1
  for (char ch : f) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += ch;
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Called from inside libxml2: nothing may escape.
void CollectError(ErrorList* list, const xmlError* error) noexcept {
  if (list == nullptr || error == nullptr) return;
  try {
    ++list->count;
    const bool is_error = error->level >= XML_ERR_ERROR;
    if (is_error && error->code != kUndeclaredEntityError &&
        error->code != kUndeclaredEntityWarning) {
      list->refusing = true;
    }
    if (list->records.size() >= kMaxListedErrors && (!is_error || list->first_error)) return;
    ErrorRecord record;
    record.code = error->code;
    record.level = error->level;
    record.line = error->line;
    record.column = error->int2;
    record.message = detail::ErrorMessageText(error->message);
    record.file = FileText(error->file);
    if (is_error && !list->first_error) list->first_error = record;
    if (list->records.size() < kMaxListedErrors) {
      if (list->records.capacity() == 0) list->records.reserve(16);
      list->records.push_back(std::move(record));
    }
  } catch (...) {
    list->failed = true;
  }
}

void CollectErrorHandler(void* data, xmlErrorPtr error) {
  CollectError(static_cast<ErrorList*>(data), error);
}

// The parser hands its own context to the handler; the list rides in its private slot.
void OnParserError(void* ctx, xmlErrorPtr error) {
  auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
  CollectError(ctxt == nullptr ? nullptr : static_cast<ErrorList*>(ctxt->_private), error);
}

void OnStartDocument(void* ctx) {
  xmlSAX2StartDocument(ctx);
  auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
  xmlDocPtr doc = ctxt->myDoc;
  if (doc == nullptr) return;
  if (doc->dict == nullptr && ctxt->dict != nullptr) {
    doc->dict = ctxt->dict;
    xmlDictReference(doc->dict);
  }
  if (doc->ids == nullptr) doc->ids = xmlHashCreateDict(0, doc->dict);
}

// Refuses an element nested deeper than kMaxElementDepth as the library does without the huge
// option: a fatal error at the start tag, and the parse stops there.
void OnStartElement(void* ctx, const xmlChar* local_name, const xmlChar* prefix, const xmlChar* uri,
                    int namespace_count, const xmlChar** namespaces, int attribute_count,
                    int defaulted_count, const xmlChar** attributes) {
  auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
  // The open elements, this one not yet among them.
  if (ctxt->nameNr > kMaxElementDepth) {
    xmlError error{};
    error.domain = XML_FROM_PARSER;
    error.code = XML_ERR_INTERNAL_ERROR;
    error.level = XML_ERR_FATAL;
    error.message = const_cast<char*>(kTooDeepMessage);
    if (ctxt->input != nullptr) {
      error.file = const_cast<char*>(ctxt->input->filename);
      error.line = ctxt->input->line;
      error.int2 = ctxt->input->col;
    }
    CollectError(static_cast<ErrorList*>(ctxt->_private), &error);
    ctxt->wellFormed = 0;
    xmlStopParser(ctxt);
    return;
  }
  xmlSAX2StartElementNs(ctx, local_name, prefix, uri, namespace_count, namespaces, attribute_count,
                        defaulted_count, attributes);
}

// A document type may declare entities, whose expansion the library bounds only without the huge
// option: from here on the document is parsed under the ordinary limits (such a document is
// answered with its document type, never judged by a schema).
void OnInternalSubset(void* ctx, const xmlChar* name, const xmlChar* external_id,
                      const xmlChar* system_id) {
  auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
  ctxt->options &= ~XML_PARSE_HUGE;
  if (ctxt->dict != nullptr) xmlDictSetLimit(ctxt->dict, XML_MAX_DICTIONARY_LIMIT);
  xmlSAX2InternalSubset(ctx, name, external_id, system_id);
}

// "message, line L, column C" of a record, the parts after the message only when above 0.
std::string Describe(const ErrorRecord& r) {
  std::string out = r.message;
  if (r.line > 0) {
    out += ", line ";
    AppendInteger(out, r.line);
    if (r.column > 0) {
      out += ", column ";
      AppendInteger(out, r.column);
    }
  }
  return out;
}

const ErrorRecord* FirstError(const ErrorList& list) {
  return list.first_error ? &*list.first_error : nullptr;
}

// The parser's last error as text: "line L: " when the line is known, then the trimmed message as
// a byte-string literal b'...'.
std::string LastErrorText(const xmlError& last, int64_t& line) {
  line = 0;
  if (last.message == nullptr) return "None";
  std::string_view m(last.message);
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t first = m.find_first_not_of(kSpace);
  m = first == std::string_view::npos ? std::string_view() : m.substr(first);
  m = m.substr(0, m.find_last_not_of(kSpace) + 1);
  line = last.line;
  std::string out;
  if (line > 0) {
    out += "line ";
    AppendInteger(out, line);
    out += ": ";
  }
  out += detail::ByteLiteral(m);
  return out;
}

struct ParseOutcome {
  bool ran = false;  // false when the parser could not be set up
  xmlDocPtr doc = nullptr;
  std::optional<std::string> failure_text;
  int64_t failure_line = 0;
  bool doctype = false;
};

void FailureText(const ErrorList& list, const xmlError& last, ParseOutcome& outcome) {
  if (list.count == 0) {
    int64_t line = 0;
    std::string text = LastErrorText(last, line);
    text += " (line ";
    AppendInteger(text, line);
    text += ')';
    outcome.failure_text = std::move(text);
    outcome.failure_line = line;
    return;
  }
  const ErrorRecord* r = FirstError(list);
  if (r == nullptr) {
    outcome.failure_text = "Document is not well formed (line 0)";
    outcome.failure_line = 0;
    return;
  }
  std::string text = Describe(*r);
  const size_t slash = r->file.rfind('\\');
  text += " (";
  text += slash == std::string::npos ? r->file : r->file.substr(slash + 1);
  text += ", line ";
  AppendInteger(text, r->line);
  text += ')';
  outcome.failure_text = std::move(text);
  outcome.failure_line = r->line;
}

// Decides whether the parsed document is accepted. The library already drops a document that is
// not well formed; errors beyond that (namespace errors, say) also refuse it, undeclared entities
// excepted.
void JudgeParse(xmlParserCtxtPtr ctxt, const ErrorList& list, ParseOutcome& outcome) {
  xmlDocPtr doc = outcome.doc;
  if (doc != nullptr && ctxt->lastError.level >= XML_ERR_ERROR && list.refusing) {
    xmlFreeDoc(doc);
    doc = nullptr;
  }
  outcome.doc = doc;
  if (doc == nullptr) {
    FailureText(list, ctxt->lastError, outcome);
    return;
  }
  auto non_empty = [](const xmlChar* s) { return s != nullptr && *s != 0; };
  outcome.doctype = doc->intSubset != nullptr ||
                    (doc->extSubset != nullptr && (non_empty(doc->extSubset->ExternalID) ||
                                                   non_empty(doc->extSubset->SystemID)));
}

// Sets up a parser context the same way for sources and schemas and runs `read` on it.
template <typename Read>
ParseOutcome Parse(Read read) {
  ParseOutcome outcome;
  xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
  if (ctxt == nullptr) return outcome;
  ErrorList list;
  ctxt->sax->startDocument = OnStartDocument;
  ctxt->sax->cdataBlock = nullptr;
  ctxt->sax->serror = OnParserError;
  ctxt->sax->startElementNs = OnStartElement;
  ctxt->sax->internalSubset = OnInternalSubset;
  ctxt->_private = &list;
  outcome.ran = true;
  outcome.doc = read(ctxt);
  try {
    JudgeParse(ctxt, list, outcome);
  } catch (const std::bad_alloc&) {
    if (outcome.doc != nullptr) xmlFreeDoc(outcome.doc);
    outcome = ParseOutcome();
  }
  ctxt->sax->serror = nullptr;
  ctxt->_private = nullptr;
  xmlFreeParserCtxt(ctxt);
  return outcome;
}

ParseOutcome ParseSource(const std::string& bytes) {
  const char* data = bytes.data();
  size_t size = bytes.size();
  const char* encoding = nullptr;
  if (size > 3) {
    const auto* b = reinterpret_cast<const unsigned char*>(data);
    if (b[0] == 0xFF && b[1] == 0xFE && b[2] == 0 && b[3] == 0) {
      encoding = "UTF-32LE";
      data += 4;
      size -= 4;
    } else if (b[0] == 0 && b[1] == 0 && b[2] == 0xFE && b[3] == 0xFF) {
      encoding = "UTF-32BE";
      data += 4;
      size -= 4;
    } else {
      switch (xmlDetectCharEncoding(b, 4)) {
        case XML_CHAR_ENCODING_UCS4LE:
          encoding = "UTF-32LE";
          break;
        case XML_CHAR_ENCODING_UCS4BE:
          encoding = "UTF-32BE";
          break;
        default:
          break;
      }
    }
  }
  return Parse([&](xmlParserCtxtPtr ctxt) {
    return xmlCtxtReadMemory(ctxt, data, static_cast<int>(size), nullptr, encoding,
                             kSourceParseOptions);
  });
}

ParseOutcome ParseSchemaFile(const std::string& path) {
  return Parse([&](xmlParserCtxtPtr ctxt) {
    return xmlCtxtReadFile(ctxt, path.c_str(), nullptr, kParseOptions);
  });
}

// Closes the descriptor on every way out.
struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

std::string ReadSourceFile(const std::string& path) {
  if (!IsWellFormedUtf8(path)) {
    throw ValidationError("The source file of the validate request could not be opened");
  }
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw ValidationError("The source file of the validate request could not be opened");
  FdCloser closer{fd};
  std::string buffer;
  try {
    buffer.resize(kFirstReadBuffer);
  } catch (const std::bad_alloc&) {
    throw ValidationError("Out of memory reading the source file");
  }
  size_t used = 0;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data() + used, buffer.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw ValidationError("The source file of the validate request could not be read");
    if (n == 0) break;
    used += static_cast<size_t>(n);
    if (used > kMaxSourceBytes) {
      throw ValidationError("The source file of the validate request is larger than 100 MiB");
    }
    if (used < buffer.size()) continue;
    try {
      // One byte past the limit is room enough to tell a file that is too large.
      buffer.resize(std::min(buffer.size() * 2, kMaxSourceBytes + 1));
    } catch (const std::bad_alloc&) {
      throw ValidationError("Out of memory reading the source file");
    }
  }
  buffer.resize(used);
  return buffer;
}

void AppendErrorItems(std::string& out, const ErrorList& list) {
  out += '[';
  const size_t n = std::min(list.records.size(), kMaxListedErrors);
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += "{\"line\":";
    AppendInteger(out, list.records[i].line);
    out += ",\"message\":";
    AppendJsonString(out, list.records[i].message);
    out += '}';
  }
  out += ']';
}

std::string ParseFailureResult(const ParseOutcome& parsed) {
  std::string out =
      R"({"phase":"parse","doctype":false,"status":"invalid","error_count":1,"errors":[{"line":)";
  AppendInteger(out, parsed.failure_line);
  out += ",\"message\":";
  AppendJsonString(out, *parsed.failure_text);
  out += "}]}";
  return out;
}

struct DocFree {
  void operator()(xmlDocPtr doc) const { xmlFreeDoc(doc); }
};

}  // namespace

std::string detail::ByteLiteral(std::string_view m) {
  const bool has_single = m.find('\'') != std::string_view::npos;
  const bool has_double = m.find('"') != std::string_view::npos;
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out = "b";
  out += quote;
  for (char ch : m) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch == quote || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (ch == '\t') {
      out += "\\t";
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (c >= 0x20 && c <= 0x7E) {
      out += ch;
    } else {
      AppendHexByte(out, c);
    }
  }
  out += quote;
  return out;
}

bool IsWellFormedUtf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (n - i < len) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (size_t k = 2; k < len; ++k) {
      if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

std::string SchemaValidator::ValidateSource(const std::string& source_path,
                                            const std::string& schema_path) {
  ParseOutcome parsed;
  {
    const std::string bytes = ReadSourceFile(source_path);
    parsed = ParseSource(bytes);
  }
  if (!parsed.ran || (parsed.doc == nullptr && !parsed.failure_text)) {
    throw ValidationError("Out of memory parsing the SCL document");
  }
  if (parsed.doc == nullptr) return ParseFailureResult(parsed);
  std::unique_ptr<xmlDoc, DocFree> doc(parsed.doc);
  if (parsed.doctype) return R"({"phase":"parse","doctype":true})";

  xmlSchemaPtr schema = SchemaFor(schema_path);
  xmlSchemaValidCtxtPtr vctxt = xmlSchemaNewValidCtxt(schema);
  if (vctxt == nullptr) {
    throw ValidationError("Out of memory creating the XML Schema validation context");
  }
  ErrorList list;
  xmlSchemaSetValidStructuredErrors(vctxt, CollectErrorHandler, &list);
  const int rc = xmlSchemaValidateDoc(vctxt, doc.get());
  xmlSchemaFreeValidCtxt(vctxt);
  if (rc == -1) throw ValidationError("Internal error in XML Schema validation.");
  if (list.failed) throw ValidationError("Out of memory recording XML Schema errors");

  std::string out = R"({"phase":"schema","doctype":false,"status":)";
  out += rc != 0 ? "\"invalid\"" : "\"valid\"";
  out += ",\"error_count\":";
  AppendInteger(out, static_cast<int64_t>(list.count));
  out += ",\"errors\":";
  AppendErrorItems(out, list);
  out += '}';
  return out;
}

xmlSchemaPtr SchemaValidator::SchemaFor(const std::string& path) {
  for (auto& slot : slots_) {
    if (slot.path && *slot.path == path) {
      slot.stamp = ++counter_;
      return slot.schema;
    }
  }
  Slot* chosen = nullptr;
  for (auto& slot : slots_) {
    if (!slot.path) {
      chosen = &slot;
      break;
    }
  }
  if (chosen == nullptr) {
    chosen = &slots_[0];
    for (auto& slot : slots_) {
      if (slot.stamp < chosen->stamp) chosen = &slot;
    }
  }
  Clear(*chosen);
  try {
    chosen->path = path;
    LoadSchema(*chosen, path);
  } catch (const std::bad_alloc&) {
    Clear(*chosen);
    throw ValidationError("Out of memory loading the bundled XSD " + path);
  } catch (...) {
    Clear(*chosen);
    throw;
  }
  chosen->stamp = ++counter_;
  return chosen->schema;
}

void SchemaValidator::LoadSchema(Slot& slot, const std::string& path) {
  const std::string out_of_memory = "Out of memory loading the bundled XSD " + path;
  ParseOutcome parsed = ParseSchemaFile(path);
  if (parsed.doc == nullptr) {
    std::string message = "The bundled XSD could not be read: " + path;
    if (parsed.failure_text) message += ": " + *parsed.failure_text;
    throw ValidationError(message);
  }
  // The slot keeps a copy made of the parsed document's own properties (its URL among them, so
  // that included files resolve beside the schema file) and its root element, nothing else.
  xmlDocPtr copy = xmlCopyDoc(parsed.doc, 0);
  bool copied = copy != nullptr;
  if (copied) {
    xmlNodePtr root = xmlDocGetRootElement(parsed.doc);
    if (root != nullptr) {
      xmlNodePtr root_copy = xmlDocCopyNode(root, copy, 1);
      copied = root_copy != nullptr;
      if (copied) xmlDocSetRootElement(copy, root_copy);
    }
  }
  xmlFreeDoc(parsed.doc);
  slot.document = copy;
  if (!copied) throw ValidationError(out_of_memory);

  xmlSchemaParserCtxtPtr pctxt = xmlSchemaNewDocParserCtxt(copy);
  if (pctxt == nullptr) throw ValidationError(out_of_memory);
  ErrorList list;
  xmlSchemaSetParserStructuredErrors(pctxt, CollectErrorHandler, &list);
  slot.schema = xmlSchemaParse(pctxt);
  xmlSchemaFreeParserCtxt(pctxt);
  if (slot.schema == nullptr) {
    const ErrorRecord* r = FirstError(list);
    throw ValidationError("The bundled XSD is not a valid XML Schema: " + path + ": " +
                          (r != nullptr ? Describe(*r) : "Document is not valid XML Schema"));
  }
}

void SchemaValidator::Clear(Slot& slot) {
  if (slot.schema != nullptr) xmlSchemaFree(slot.schema);
  if (slot.document != nullptr) xmlFreeDoc(slot.document);
  slot = Slot();
}

void SchemaValidator::ReleaseSchemaCache() {
  for (auto& slot : slots_) Clear(slot);
}

std::array<std::optional<std::string>, SchemaValidator::kSlots> SchemaValidator::CachedPaths()
    const {
  std::array<std::optional<std::string>, kSlots> paths;
  for (size_t i = 0; i < kSlots; ++i) paths[i] = slots_[i].path;
  return paths;
}

}  // namespace tavrin_xsd
