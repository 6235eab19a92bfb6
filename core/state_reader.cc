#include "core/state_reader.h"

#include <array>
#include <memory>

#include "platform/utf8.h"

namespace brantel {
namespace {

// One pass over the file through a buffer of kBuffer bytes, straight into
// the compact records: few fresh pages (which the system hands out slowly)
// are touched. Every step returns false at the first byte outside the form
// readWrittenState takes.
class StateReader {
 public:
  explicit StateReader(ReadableFile* file)
      : file_(file), buf_(std::make_unique_for_overwrite<char[]>(kBuffer)) {}

  // *taken is whether the file was of that form; then *out holds it.
  Status read(LoadedState* out, bool* taken) {
    *taken = readState(out) && atEnd();
    return err_;
  }

 private:
  static constexpr size_t kBuffer = 1 << 20;
  // Bytes that stand for themselves inside a string: not the quote, the
  // backslash or a control character.
  static constexpr auto kPlain = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 256; c++) t[c] = c != '"' && c != '\\';
    return t;
  }();

  // The next byte, or -1 at the end of the file or on an error.
  int peek() {
    if (pos_ == end_ && !fill()) return -1;
    return static_cast<unsigned char>(buf_[pos_]);
  }
  int get() {
    int c = peek();
    if (c >= 0) pos_++;
    return c;
  }
  bool fill() {
    if (!err_.ok() || eof_) return false;
    size_t got = 0;
    err_ = file_->read(buf_.get(), kBuffer, &got);
    pos_ = 0;
    end_ = err_.ok() ? got : 0;
    eof_ = got == 0;
    return end_ > 0;
  }
  void skipSpace() {
    // The file is indented: most bytes between values are spaces.
    for (;;) {
      const char* p = buf_.get() + pos_;
      const char* const end = buf_.get() + end_;
      while (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) p++;
      pos_ = static_cast<size_t>(p - buf_.get());
      if (pos_ < end_ || !fill()) return;
    }
  }
  // Skips white space, then takes c if it comes next.
  bool take(char c) {
    skipSpace();
    if (peek() != static_cast<unsigned char>(c)) return false;
    pos_++;
    return true;
  }
  bool atEnd() {
    skipSpace();
    return peek() < 0 && err_.ok();
  }
  // After a member: true when another follows (','), false at the end of
  // the object ('}'); *bad for anything else.
  bool more(bool* bad) {
    skipSpace();
    const int c = get();
    *bad = c != ',' && c != '}';
    return c == ',';
  }
  // Opens an object; *empty when it closes at once.
  bool open(bool* empty) {
    if (!take('{')) return false;
    *empty = take('}');
    return true;
  }

  bool string(std::string* out) {
    out->clear();
    if (!take('"')) return false;
    bool ascii = true;
    for (;;) {
      if (pos_ == end_ && !fill()) return false;
      // A run of plain bytes at once.
      const auto* const from = reinterpret_cast<const unsigned char*>(buf_.get() + pos_);
      const auto* const end = reinterpret_cast<const unsigned char*>(buf_.get() + end_);
      const unsigned char* p = from;
      unsigned char high = 0;
      while (p < end && kPlain[*p]) high |= *p++;
      ascii &= high < 0x80;
      const size_t i = pos_ + static_cast<size_t>(p - from);
      out->append(buf_.get() + pos_, i - pos_);
      pos_ = i;
      if (pos_ == end_) continue;
      const int c = get();
      if (c == '"') break;
      if (c != '\\') return false;  // a control character
      switch (get()) {
        case '"':
          out->push_back('"');
          break;
        case '\\':
          out->push_back('\\');
          break;
        case '/':
          out->push_back('/');
          break;
        case 'b':
          out->push_back('\b');
          break;
        case 'f':
          out->push_back('\f');
          break;
        case 'n':
          out->push_back('\n');
          break;
        case 'r':
          out->push_back('\r');
          break;
        case 't':
          out->push_back('\t');
          break;
        case 'u': {
          char32_t cp = 0;
          for (int k = 0; k < 4; k++) {
            const int h = get();
            int v = h >= '0' && h <= '9'   ? h - '0'
                    : h >= 'a' && h <= 'f' ? h - 'a' + 10
                    : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                           : -1;
            if (v < 0) return false;
            cp = cp * 16 + static_cast<char32_t>(v);
          }
          if (cp >= 0xD800 && cp <= 0xDFFF) return false;
          appendUtf8(*out, cp);
          ascii &= cp < 0x80;
          break;
        }
        default:
          return false;
      }
    }
    if (ascii) return true;
    for (size_t i = 0; i < out->size();) {
      const size_t n = utf8Length(*out, i);
      if (n == 0) return false;
      i += n;
    }
    return true;
  }

  bool integer(int64_t* out) {
    skipSpace();
    const bool negative = peek() == '-';
    if (negative) pos_++;
    const int first = peek();
    uint64_t v = 0;
    int digits = 0;
    for (int c = first; c >= '0' && c <= '9' && digits <= 19; c = peek()) {
      v = v * 10 + static_cast<uint64_t>(c - '0');
      digits++;
      pos_++;
    }
    // Leading zeros, -0, fractions, exponents and numbers beyond int64 are
    // left to the general reader.
    const int c = peek();
    if (digits == 0 || digits > 19 || (first == '0' && (digits > 1 || negative))) return false;
    if (c == '.' || c == 'e' || c == 'E' || (c >= '0' && c <= '9')) return false;
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    if (v > limit) return false;
    *out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
    return true;
  }

  bool word(std::string_view w) {
    for (char c : w) {
      if (get() != static_cast<unsigned char>(c)) return false;
    }
    const int c = peek();
    return !((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'));
  }
  bool boolean(bool* out) {
    skipSpace();
    *out = peek() == 't';
    return word(*out ? "true" : "false");
  }

  bool readInitialized(LoadedState* out) {
    bool empty = false, bad = false;
    if (!open(&empty)) return false;
    if (empty) return true;
    do {
      bool v = false;
      if (!string(&name_) || !take(':') || !boolean(&v)) return false;
      if (!out->initialized.emplace(name_, v).second) return false;
    } while (more(&bad));
    return !bad;
  }

  bool readStamp(Stamp* x) {
    *x = Stamp();
    bool empty = false, bad = false;
    if (!open(&empty)) return false;
    if (empty) return true;
    unsigned seen = 0;
    do {
      if (!string(&name_) || !take(':')) return false;
      unsigned member = 0;
      bool ok = false;
      if (name_ == "bytes") {
        member = 1;
        ok = integer(&x->Bytes);
      } else if (name_ == "modified") {
        member = 2;
        ok = integer(&x->Modified);
      } else if (name_ == "target") {
        member = 4;
        ok = string(&x->Target);
        if (ok && hasTextForm(x->Target)) x->Target = fromTextForm(x->Target);
      } else if (name_ == "ignored") {
        member = 8;
        ok = boolean(&x->Ignored);
      }
      if (!ok || (seen & member) != 0) return false;
      seen |= member;
    } while (more(&bad));
    return !bad;
  }

  bool readRecords(CopyRecords* records) {
    bool empty = false, bad = false;
    if (!open(&empty)) return false;
    if (empty) return true;
    do {
      if (!string(&path_) || !take(':') || !readStamp(&stamp_)) return false;
      if (hasTextForm(path_)) path_ = fromTextForm(path_);
      if (records->set(path_, stamp_)) return false;  // a path twice
    } while (more(&bad));
    return !bad;
  }

  bool readDone(LoadedState* out) {
    bool empty = false, bad = false;
    if (!open(&empty)) return false;
    if (empty) return true;
    do {
      if (!string(&name_) || !take(':')) return false;
      auto [records, fresh] = out->done.try_emplace(name_);
      if (!fresh || !readRecords(&records->second)) return false;
    } while (more(&bad));
    return !bad;
  }

  bool readState(LoadedState* out) {
    bool empty = false, bad = false;
    if (!open(&empty)) return false;
    if (empty) return true;
    bool sawInit = false, sawDone = false;
    std::string key;
    do {
      if (!string(&key) || !take(':')) return false;
      if (key == "initialized" && !sawInit) {
        sawInit = true;
        if (!readInitialized(out)) return false;
      } else if (key == "done" && !sawDone) {
        sawDone = true;
        if (!readDone(out)) return false;
      } else {
        return false;
      }
    } while (more(&bad));
    return !bad;
  }

  ReadableFile* const file_;
  std::unique_ptr<char[]> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  Status err_;
  std::string name_, path_;  // reused, so that they keep their buffers
  Stamp stamp_;
};

}  // namespace

Status readWrittenState(ReadableFile* file, LoadedState* out, bool* taken) {
  return StateReader(file).read(out, taken);
}

}  // namespace brantel
