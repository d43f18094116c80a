#include "httpapi/chunked.h"

#include <algorithm>
#include <cstring>

namespace httpapi {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view TrimTrailingSpace(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

bool ChunkedReader::SizeLine(std::string_view line) {
  line = TrimTrailingSpace(line);
  if (size_t semi = line.find(';'); semi != std::string_view::npos) {
    line = TrimTrailingSpace(line.substr(0, semi));
  }
  // More than 16 digits cannot be a size a client means, leading zeros or not.
  if (line.empty() || line.size() > 16) return false;
  uint64_t size = 0;
  for (char c : line) {
    const int v = HexValue(c);
    if (v < 0) return false;
    size = size << 4 | static_cast<uint64_t>(v);
  }
  left_ = size;
  state_ = size == 0 ? State::kTrailer : State::kData;
  return true;
}

size_t ChunkedReader::Read(std::string_view in, char* out, size_t room, size_t& produced) {
  produced = 0;
  size_t used = 0;
  while (used < in.size()) {
    switch (state_) {
      case State::kDone:
      case State::kFailed:
        return used;
      case State::kSize:
      case State::kTrailer: {
        const std::string_view rest = in.substr(used);
        const size_t nl = rest.find('\n');
        const size_t take = nl == std::string_view::npos ? rest.size() : nl + 1;
        const size_t limit = state_ == State::kSize ? kMaxLine : kMaxTrailer - trailer_bytes_;
        if (line_.size() + take > limit) {
          state_ = State::kFailed;
          return used;
        }
        line_.append(rest.substr(0, take));
        used += take;
        if (nl == std::string_view::npos) break;
        std::string_view line(line_);
        line.remove_suffix(1);  // the line feed
        if (state_ == State::kSize) {
          if (!SizeLine(line)) state_ = State::kFailed;
        } else {
          trailer_bytes_ += line_.size();
          if (TrimTrailingSpace(line).empty()) state_ = State::kDone;
        }
        line_.clear();
        break;
      }
      case State::kData: {
        if (produced == room) return used;
        const size_t n = static_cast<size_t>(
            std::min<uint64_t>({left_, in.size() - used, room - produced}));
        std::memcpy(out + produced, in.data() + used, n);
        produced += n;
        used += n;
        left_ -= n;
        if (left_ == 0) state_ = State::kDataCR;
        break;
      }
      case State::kDataCR:
      case State::kDataLF: {
        const char want = state_ == State::kDataCR ? '\r' : '\n';
        if (in[used] != want) {
          state_ = State::kFailed;
          return used;
        }
        ++used;
        state_ = state_ == State::kDataCR ? State::kDataLF : State::kSize;
        break;
      }
    }
  }
  return used;
}

}  // namespace httpapi
