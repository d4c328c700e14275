// RFC 3339 instants over the proleptic Gregorian calendar, computed with day counts of our own
// so that every year from 0000 to 9999 works whatever the platform's time_t and tm can do.
#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "internal/state/internal.hpp"
#include "internal/state/state.hpp"

namespace tarnwell::state {

namespace {

int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (the eras-of-400-years method: each era
// holds exactly 146097 days, and counting years from March puts the leap day last).
int64_t daysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = floorDiv(y, 400);
  const int64_t yoe = y - era * 400;                          // [0, 399]
  const int64_t mp = (m + 9) % 12;                            // March = 0
  const int64_t doy = (153 * mp + 2) / 5 + d - 1;             // [0, 365]
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;  // [0, 146096]
  return era * 146097 + doe - 719468;
}

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Two digits at a time from a table (kDigitPairs): digit-by-digit division was most of the
// cost of an instant.
// Avoids: a division per digit of the offset and the day.
void put2(char* at, uint32_t v) { std::memcpy(at, &detail::kDigitPairs[v], 2); }

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  bool digits(int n, int& out) {
    if (s_.size() - pos_ < static_cast<size_t>(n)) return false;
    int v = 0;
    for (int i = 0; i < n; ++i) {
      char c = s_[pos_ + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos_ += n;
    out = v;
    return true;
  }
  bool literal(char c) { return literalOf(c, c); }
  bool literalOf(char a, char b) {
    if (pos_ >= s_.size() || (s_[pos_] != a && s_[pos_] != b)) return false;
    ++pos_;
    return true;
  }
  bool isDigit() const { return pos_ < s_.size() && base::IsDigitASCII(s_[pos_]); }
  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  bool done() const { return pos_ == s_.size(); }
  void skip() { ++pos_; }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int32_t nsec = 0;
  int32_t offset = 0;
  int offHour = 0, offMinute = 0;
};

// The syntax of RFC 3339 section 5.6; ranges are checked afterwards.
bool scanDateTime(std::string_view text, Fields& f) {
  Scanner sc(text);
  if (!(sc.digits(4, f.year) && sc.literal('-') && sc.digits(2, f.month) && sc.literal('-') &&
        sc.digits(2, f.day) && sc.literalOf('T', 't') && sc.digits(2, f.hour) && sc.literal(':') &&
        sc.digits(2, f.minute) && sc.literal(':') && sc.digits(2, f.second))) {
    return false;
  }
  if (sc.literal('.')) {
    if (!sc.isDigit()) return false;
    int32_t scale = 100'000'000;
    for (; sc.isDigit(); sc.skip()) {
      f.nsec += (sc.peek() - '0') * scale;
      scale /= 10;
    }
  }
  if (sc.literalOf('Z', 'z')) return sc.done();
  char sign = sc.peek();
  if (sign != '+' && sign != '-') return false;
  sc.skip();
  if (!(sc.digits(2, f.offHour) && sc.literal(':') && sc.digits(2, f.offMinute) && sc.done())) {
    return false;
  }
  f.offset = (f.offHour * 3600 + f.offMinute * 60) * (sign == '-' ? -1 : 1);
  return true;
}

const char* rangeError(const Fields& f) {
  if (f.month < 1 || f.month > 12) return "month out of range";
  if (f.day < 1 || f.day > daysInMonth(f.year, f.month)) return "day out of range";
  if (f.hour > 23) return "hour out of range";
  if (f.minute > 59) return "minute out of range";
  if (f.offHour > 23) return "offset hour out of range";
  if (f.offMinute > 59) return "offset minute out of range";
  if (f.second == 60) {
    // Leap seconds are inserted at the end of a UTC day (RFC 3339 section 5.7).
    int64_t utcMinute = f.hour * 60 + f.minute - f.offset / 60;
    if (((utcMinute % 1440) + 1440) % 1440 != 1439) return "second out of range";
    // The carry would land in year 10000, which no instant can be written in.
    if (f.year == 9999 && f.month == 12 && f.day == 31 && f.hour == 23 && f.minute == 59) {
      return "second out of range";
    }
  } else if (f.second > 59) {
    return "second out of range";
  }
  return nullptr;
}

}  // namespace

Instant Instant::Now() {
  base::WallTime w = base::Now();
  return Instant{w.sec, w.nsec, 0};
}

base::Result<Instant> Instant::Parse(std::string_view text) {
  Fields f;
  if (!scanDateTime(text, f)) {
    return base::Errorf("parsing time {}: not an RFC 3339 date-time", detail::QuoteShort(text));
  }
  if (const char* why = rangeError(f)) {
    return base::Errorf("parsing time {}: {}", detail::QuoteShort(text), why);
  }
  // A leap second has no number of its own in epoch seconds: 60 carries into the next minute.
  int64_t local = daysFromCivil(f.year, f.month, f.day) * detail::kSecondsPerDay + f.hour * 3600 +
                  f.minute * 60 + f.second;
  return Instant{local - f.offset, f.nsec, f.offset};
}

namespace detail {

// "YYYY-MM-DD" of the day `days` after 0000-01-01, at d (ten bytes). The date by Neri and
// Schneider's calendar algorithm ("Euclidean affine functions and their application to
// calendar algorithms", 2022): years counted from March, so that the leap day ends the year;
// centuries, years and months each come from one multiplication or division by a constant.
// Day 0 of the count is 0000-03-01 of an era of 400 years added ahead, so that January and
// February of year 0 stay positive.
// Measured: part of a document's 949,000 -> 500,000 instructions (NOTES.md, first round).
void WriteDate(char* d, uint32_t days) {
  const uint32_t n = days + 146097 - 60;
  const uint32_t n1 = 4 * n + 3;
  const uint32_t century = n1 / 146097;
  const uint32_t n2 = (n1 % 146097) | 3;  // 4 * (day of the century) + 3
  const uint64_t p2 = uint64_t{2939745} * n2;
  const auto yearOfCentury = static_cast<uint32_t>(p2 >> 32);
  const uint32_t dayOfYear = static_cast<uint32_t>(p2) / 2939745 / 4;
  const uint32_t n3 = 2141 * dayOfYear + 197913;
  const bool january = dayOfYear >= 306;  // January or February: the next calendar year
  const uint32_t year = 100 * century + yearOfCentury + (january ? 1 : 0) - 400;
  const uint32_t month = (n3 >> 16) - (january ? 12 : 0);
  const uint32_t day = (n3 & 0xFFFF) / 2141 + 1;
  const uint64_t lanes = year / 100 | uint64_t{year % 100} << 16 | uint64_t{month} << 40;
  Store64(d, TwoDigitLanes(lanes, 0x0000'0F00'000F'000F) | 0x2D30'302D'3030'3030);  // YYYY-MM-
  put2(d + 8, day);
}

void LearnDay(DateMemo::Day& slot, uint32_t days) {
  WriteDate(slot.text, days);
  std::memcpy(slot.text + 10, "T\0\0\0\0\0", 6);  // the rest is written over, but not unset
  slot.days = days;
}

char* FormatInstantAnyOffset(char* d, const Instant& t, DateMemo& memo) {
  // Counted from the start of year 0, every local instant that can be written is a small
  // non-negative number, and the calendar needs only unsigned arithmetic.
  uint64_t local = 0;
  if (Unwritable(t, local) != nullptr) return nullptr;
  d = WriteLocal(d, local, static_cast<uint32_t>(t.nsec), memo);
  if (t.offset == 0) {
    *d++ = 'Z';
    return d;
  }
  const auto mag = static_cast<uint32_t>(t.offset < 0 ? -t.offset : t.offset);
  d[0] = t.offset < 0 ? '-' : '+';
  put2(d + 1, mag / 3600);
  d[3] = ':';
  put2(d + 4, mag / 60 % 60);
  return d + 6;
}

char* FormatInstantTo(char* d, const Instant& t) {
  DateMemo memo;
  return FormatInstantTo(d, t, memo);
}

base::Error FormatInstant(const Instant& t, char (&buf)[kMaxInstantText], size_t& n) {
  uint64_t local = 0;
  if (const char* why = Unwritable(t, local)) return base::Error::New(why);
  n = static_cast<size_t>(FormatInstantTo(buf, t) - buf);
  return {};
}

}  // namespace detail

std::string Instant::RFC3339() const {
  char buf[detail::kMaxInstantText];
  size_t n = 0;
  if (detail::FormatInstant(*this, buf, n)) return {};
  return std::string(buf, n);
}

}  // namespace tarnwell::state
