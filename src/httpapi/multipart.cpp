/*
 * Turns a multipart/form-data request body into a form of files and plain values. ParseForm takes
 * the boundary from the Content-Type and reads the body within the limit, then Multipart walks it
 * with one position, pos_, that moves only forward. Parse skips to the first delimiter line, then
 * alternates between ReadPart and the delimiter line at which ReadPart leaves pos_. The first
 * delimiter line also settles which line end, nl_, the later ones must have. Upload and FileOf
 * pick one file and throw when the field has none.
 */
#include "httpapi/multipart.h"

#include <algorithm>
#include <optional>

#include "httpapi/body.h"
#include "httpapi/media_type.h"
#include "httpapi/respond.h"

namespace httpapi {

namespace {

bool IsSpaceTab(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimSpaceTab(std::string_view s) {
  while (!s.empty() && IsSpaceTab(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpaceTab(s.back())) s.remove_suffix(1);
  return s;
}

class Multipart {
 public:
  Multipart(std::string_view body, std::string_view boundary)
      : body_(body), dash_("--" + std::string(boundary)) {}

  Form Parse() {
    Form form;
    // Preamble: lines up to the first delimiter line.
    for (;;) {
      if (pos_ >= body_.size()) throw ErrBadRequest();
      std::string_view line = Line();
      // A final delimiter before any part gives an empty form.
      if (Final(line)) return form;
      if (Delimiter(line, true)) break;
    }
    for (;;) {
      ReadPart(form);
      // After a part's data: the delimiter line, final or not.
      std::string_view line = Line();
      if (Final(line)) return form;
      // Data stops at looser matches than this accepts: with boundary "b", a line "--b-x" ends the
      // data and is refused here.
      if (!Delimiter(line, false)) throw ErrBadRequest();
    }
  }

 private:
  // The next line with its end, or the rest of the body.
  std::string_view Line() {
    size_t nl = body_.find('\n', pos_);
    size_t end = nl == std::string_view::npos ? body_.size() : nl + 1;
    std::string_view line = body_.substr(pos_, end - pos_);
    pos_ = end;
    return line;
  }

  static std::string_view SkipLWSP(std::string_view s) {
    while (!s.empty() && IsSpaceTab(s.front())) s.remove_prefix(1);
    return s;
  }

  // The line end may be missing here, as the body can stop right after the final delimiter.
  bool Final(std::string_view line) const {
    if (!line.starts_with(dash_ + "--")) return false;
    std::string_view rest = SkipLWSP(line.substr(dash_.size() + 2));
    return rest.empty() || rest == nl_;
  }

  // Switches nl_ to a bare "\n" if the first delimiter line ends so; this must happen before Data
  // builds its marker from nl_.
  bool Delimiter(std::string_view line, bool first) {
    if (!line.starts_with(dash_)) return false;
    std::string_view rest = SkipLWSP(line.substr(dash_.size()));
    if (first && rest == "\n") {
      nl_ = "\n";
      return true;
    }
    return rest == nl_;
  }

  void ReadPart(Form& form) {
    // Counts parts that are later dropped as well.
    if (++parts_ > kMaxFormParts) throw HTTPError(400, std::string(kTooManyParts));
    std::optional<std::string> disposition;
    const size_t header_start = pos_;
    for (;;) {
      if (pos_ >= body_.size()) throw ErrBadRequest();
      std::string_view line = Line();
      // Folded lines add to one field, so the header as a whole is what is bounded.
      if (pos_ - header_start > kMaxPartHeaderBytes) {
        throw HTTPError(400, std::string(kPartHeaderTooLong));
      }
      if (!line.ends_with('\n')) throw ErrBadRequest();
      line.remove_suffix(1);
      // Header lines may end either way, whatever nl_ is.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) break;
      if (IsSpaceTab(line.front())) {
        // A folded header line continues the previous field.
        if (disposition && last_was_disposition_)
          *disposition += " " + std::string(TrimSpaceTab(line));
        continue;
      }
      size_t colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) throw ErrBadRequest();
      std::string_view key = line.substr(0, colon);
      if (std::any_of(key.begin(), key.end(), IsSpaceTab)) throw ErrBadRequest();
      last_was_disposition_ = EqualFold(key, "Content-Disposition");
      // The first Content-Disposition wins. A second one clears the flag, so its folded lines
      // don't get added to the first.
      if (last_was_disposition_ && !disposition) {
        disposition = std::string(TrimSpaceTab(line.substr(colon + 1)));
      } else {
        last_was_disposition_ = false;
      }
    }
    // Runs even for a part that will be dropped, since it moves pos_ to the next delimiter.
    std::string_view data = Data();
    if (!disposition) return;
    bool too_many = false;
    auto media = ParseMediaType(*disposition, &too_many);
    if (too_many) throw HTTPError(400, std::string(kTooManyPartParameters));
    if (!media) return;
    std::string name;
    if (auto it = media->params.find("name"); it != media->params.end()) name = it->second;
    if (auto it = media->params.find("filename"); it != media->params.end()) {
      // try_emplace keeps the first entry of a repeated name. The data is copied because the body
      // ParseForm reads is gone once it returns.
      form.files.try_emplace(name, FilePart{it->second, std::string(data)});
    } else {
      form.values.try_emplace(name, std::string(data));
    }
  }

  // The part's data up to the next delimiter; pos_ then stands at the delimiter line.
  std::string_view Data() {
    // Looks at the character after the boundary too, so that "--bc" isn't taken for boundary "b".
    auto delimiter_at = [&](size_t at) {
      if (body_.compare(at, dash_.size(), dash_) != 0) return false;
      size_t after = at + dash_.size();
      if (after >= body_.size()) return true;
      char c = body_[after];
      return c == '-' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
    };
    // An empty part: the line end before the delimiter was already read as the header's blank
    // line, so the marker search would miss it.
    if (delimiter_at(pos_)) return body_.substr(pos_, 0);
    // The line end before a delimiter belongs to it, not to the data: "abc\r\n--b" yields "abc".
    const std::string marker = nl_ + dash_;
    size_t from = pos_;
    for (;;) {
      size_t at = body_.find(marker, from);
      if (at == std::string_view::npos) throw ErrBadRequest();
      if (delimiter_at(at + nl_.size())) {
        std::string_view data = body_.substr(pos_, at - pos_);
        pos_ = at + nl_.size();
        return data;
      }
      // A lookalike stays in the data, and the search goes on just past its start.
      from = at + 1;
    }
  }

  // Not owned: the body must outlive the parser.
  std::string_view body_;
  std::string dash_;
  std::string nl_ = "\r\n";
  size_t pos_ = 0;
  size_t parts_ = 0;
  // Carries over between parts, but a folded line can't use it until the new part has a
  // disposition of its own.
  bool last_was_disposition_ = false;
};

}  // namespace

Form ParseMultipart(std::string_view body, std::string_view boundary) {
  return Multipart(body, boundary).Parse();
}

Form ParseForm(Request& request, int64_t limit) {
  auto header = Header(request, "Content-Type");
  // Without a multipart/form-data type the form is empty and the body stays unread.
  if (!header) return {};
  auto media = ParseMediaType(*header);
  if (!media || media->type != "multipart/form-data") return {};
  auto boundary = media->params.find("boundary");
  if (boundary == media->params.end() || boundary->second.empty()) throw ErrBadRequest();
  std::string body = detail::ReadBodyLimited(request, limit);
  return ParseMultipart(body, boundary->second);
}

// The reference points into form, so it is valid only while that form lives.
const FilePart& FileOf(const Form& form, std::string_view field) {
  auto it = form.files.find(field);
  if (it == form.files.end()) throw ErrBadRequest();
  return it->second;
}

FilePart Upload(Request& request, std::string_view field, int64_t limit) {
  Form form = ParseForm(request, limit);
  auto it = form.files.find(field);
  if (it == form.files.end()) throw ErrBadRequest();
  // Moves the file out, as the form ends with this call.
  return std::move(it->second);
}

}  // namespace httpapi
