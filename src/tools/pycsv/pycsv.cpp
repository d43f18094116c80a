#include "tools/pycsv/pycsv.h"

#include "pycompat/utf8.h"
#include "tools/pytext/pytext.h"

namespace tools::pycsv {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

void Reader::Add(char32_t, std::string_view bytes) {
  if (field_chars_ >= kFieldLimit) throw Error("field larger than field limit (131072)");
  field_ += bytes;
  ++field_chars_;
}

void Reader::Save() {
  record_->push_back(std::move(field_));
  field_.clear();
  field_chars_ = 0;
}

void Reader::Process(char32_t c, std::string_view bytes) {
  const bool line_end = c == '\r' || c == '\n';
  switch (state_) {
    case State::kRecordStart:
      if (line_end) {
        state_ = State::kLineEnd;
        return;
      }
      state_ = State::kFieldStart;
      [[fallthrough]];
    case State::kFieldStart:
      if (line_end) {
        Save();
        state_ = State::kLineEnd;
      } else if (c == '"') {
        state_ = State::kQuoted;
      } else if (c == ',') {
        Save();
      } else {
        Add(c, bytes);
        state_ = State::kUnquoted;
      }
      return;
    case State::kUnquoted:
      if (line_end) {
        Save();
        state_ = State::kLineEnd;
      } else if (c == ',') {
        Save();
        state_ = State::kFieldStart;
      } else {
        Add(c, bytes);
      }
      return;
    case State::kQuoted:
      if (c == '"') {
        state_ = State::kQuoteSeen;
      } else {
        Add(c, bytes);
      }
      return;
    case State::kQuoteSeen:
      if (c == '"') {
        Add(c, bytes);
        state_ = State::kQuoted;
      } else if (c == ',') {
        Save();
        state_ = State::kFieldStart;
      } else if (line_end) {
        Save();
        state_ = State::kLineEnd;
      } else if (strict_) {
        throw Error("',' expected after '\"'");
      } else {
        Add(c, bytes);
        state_ = State::kUnquoted;
      }
      return;
    case State::kLineEnd:
      if (!line_end) {
        throw Error(
            "new-line character seen in unquoted field - do you need to open the file with "
            "newline=''?");
      }
      return;
  }
}

void Reader::EndOfLine() {
  switch (state_) {
    case State::kFieldStart:
    case State::kUnquoted:
    case State::kQuoteSeen:
      Save();
      state_ = State::kRecordStart;
      return;
    case State::kLineEnd:
      state_ = State::kRecordStart;
      return;
    case State::kRecordStart:
    case State::kQuoted:  // the line feed already went into the field
      return;
  }
}

bool Reader::Next(Record& record) {
  record.clear();
  record_ = &record;
  field_.clear();
  field_chars_ = 0;
  state_ = State::kRecordStart;
  for (;;) {
    if (pos_ >= text_.size()) {
      if (field_.empty() && state_ != State::kQuoted) return false;
      if (strict_) throw Error("unexpected end of data");
      Save();
      return true;
    }
    size_t lf = text_.find('\n', pos_);
    const size_t end = lf == std::string_view::npos ? text_.size() : lf + 1;
    while (pos_ < end) {
      const auto b = static_cast<unsigned char>(text_[pos_]);
      if (b < 0x80) {
        Process(b, text_.substr(pos_, 1));
        ++pos_;
        continue;
      }
      pycompat::Rune r = pycompat::DecodeRune(text_.substr(pos_, end - pos_));
      Process(r.cp, r.cp == 0xFFFD && r.size == 1 ? kReplacement : text_.substr(pos_, r.size));
      pos_ += r.size;
    }
    EndOfLine();
    if (state_ == State::kRecordStart) return true;
  }
}

void ReadAll(std::string_view text, bool strict, std::vector<Record>& out) {
  Reader reader(text, strict);
  Record record;
  while (reader.Next(record)) out.push_back(std::move(record));
}

std::vector<Record> ReadAll(std::string_view text, bool strict) {
  std::vector<Record> out;
  ReadAll(text, strict, out);
  return out;
}

void Writer::Row(const pyjson::List& fields) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out_ += ',';
    const pyjson::Value& v = fields[i];
    std::string repr;
    std::string_view text;
    if (const std::string* s = v.GetString()) {
      text = *s;
    } else if (!v.IsNull()) {
      repr = pytext::Repr(v);
      text = repr;
    }
    bool quote = fields.size() == 1 && text.empty();
    for (char c : text) {
      if (c == ',' || c == '"' || c == '\r' || c == '\n' ||
          terminator_.find(c) != std::string::npos) {
        quote = true;
        break;
      }
    }
    if (!quote) {
      out_ += text;
      continue;
    }
    out_ += '"';
    for (char c : text) {
      if (c == '"') out_ += '"';
      out_ += c;
    }
    out_ += '"';
  }
  out_ += terminator_;
}

}  // namespace tools::pycsv
