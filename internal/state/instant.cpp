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

constexpr int64_t kSecondsPerDay = 86400;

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

// Two digits at a time from a table: instants are written for every record of every /status
// answer, and digit-by-digit division was most of their cost.
constexpr std::array<char, 200> kPairs = [] {
  std::array<char, 200> t{};
  for (int i = 0; i < 100; ++i) {
    t[2 * i] = static_cast<char>('0' + i / 10);
    t[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return t;
}();

void put2(char* at, uint32_t v) { std::memcpy(at, &kPairs[2 * size_t{v}], 2); }

void store64(char* at, uint64_t v) { std::memcpy(at, &v, 8); }

// Two-digit numbers (under 100) held in lanes of a word, at the bit offsets that `tensMask`
// marks with 0xF, turned into their digits (tens at the lane's first byte, ones at its second),
// each still to be made ASCII. The lanes must be at least 16 bits apart: a lane times 103 stays
// within 14 bits, so no lane spills into the next, and (v * 103) >> 10 is v / 10 for v < 100.
uint64_t twoDigitLanes(uint64_t lanes, uint64_t tensMask) {
  const uint64_t tens = ((lanes * 103) >> 10) & tensMask;
  const uint64_t ones = lanes - tens * 10;
  return tens | ones << 8;
}

// The eight digits of v < 10^8, the most significant in the lowest byte (first in memory),
// each still to be made ASCII: split into halves of four digits in 32-bit lanes, each half into
// two-digit lanes of 16 bits ((x * 5243) >> 19 is x / 100 for x < 10^4), then into digits.
uint64_t eightDigits(uint32_t v) {
  const uint64_t halves = v / 10000 | uint64_t{v % 10000} << 32;
  const uint64_t hundreds = ((halves * 5243) >> 19) & 0x0000'007F'0000'007F;
  const uint64_t pairs = hundreds | (halves - hundreds * 100) << 16;
  return twoDigitLanes(pairs, 0x000F'000F'000F'000F);
}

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
  bool isDigit() const { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; }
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
  int64_t local = daysFromCivil(f.year, f.month, f.day) * kSecondsPerDay + f.hour * 3600 +
                  f.minute * 60 + f.second;
  return Instant{local - f.offset, f.nsec, f.offset};
}

namespace detail {

// Seconds from 0000-01-01T00:00:00 to the epoch, and to 10000-01-01T00:00:00.
constexpr int64_t kYear0ToEpoch = 62'167'219'200;
constexpr int64_t kYear0To10000 = 315'569'520'000;

namespace {

// "YYYY-MM-DD" of the day `days` after 0000-01-01, at d (ten bytes). The date by Neri and
// Schneider's calendar algorithm ("Euclidean affine functions and their application to
// calendar algorithms", 2022): years counted from March, so that the leap day ends the year;
// centuries, years and months each come from one multiplication or division by a constant.
// Day 0 of the count is 0000-03-01 of an era of 400 years added ahead, so that January and
// February of year 0 stay positive.
void writeDate(char* d, uint32_t days) {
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
  store64(d, twoDigitLanes(lanes, 0x0000'0F00'000F'000F) | 0x2D30'302D'3030'3030);  // YYYY-MM-
  put2(d + 8, day);
}

}  // namespace

char* FormatInstantTo(char* d, const Instant& t, DateMemo& memo) {
  // Offset zero is nearly every instant: the store takes its own in UTC.
  if (t.offset != 0 &&
      (t.offset <= -kSecondsPerDay || t.offset >= kSecondsPerDay || t.offset % 60 != 0)) {
    return nullptr;
  }
  if (static_cast<uint32_t>(t.nsec) >= 1'000'000'000) return nullptr;  // negative ones too
  // Counted from the start of year 0, every local instant that can be written is a small
  // non-negative number, and the calendar needs only unsigned arithmetic: one instant per
  // record of every /status answer made signed 64-bit division its main cost.
  if (t.sec < -kYear0ToEpoch - kSecondsPerDay || t.sec > kYear0To10000) return nullptr;
  const int64_t local = t.sec + t.offset + kYear0ToEpoch;
  if (local < 0 || local >= kYear0To10000) return nullptr;
  const auto days = static_cast<uint32_t>(static_cast<uint64_t>(local) / kSecondsPerDay);
  const auto sod = static_cast<uint32_t>(static_cast<uint64_t>(local) - uint64_t{days} * 86400);

  DateMemo::Day& day = memo.slots[days % DateMemo::kSlots];
  if (days == day.days) {
    std::memcpy(d, day.text, sizeof day.text);
  } else {
    writeDate(d, days);
    day.days = days;
    std::memcpy(day.text, d, sizeof day.text);
  }
  d[10] = 'T';
  const uint32_t hour = sod / 3600;
  const uint32_t rest = sod - hour * 3600;
  const uint32_t minute = rest / 60;
  const uint64_t lanes = hour | uint64_t{minute} << 24 | uint64_t{rest - minute * 60} << 48;
  store64(d + 11, twoDigitLanes(lanes, 0x000F'0000'0F00'000F) | 0x3030'3A30'303A'3030);  // HH:MM:SS
  d += 19;
  if (t.nsec != 0) {
    // Nine digits without their trailing zeros; the zero digits of the last eight are the
    // zero bytes at the top of their word.
    const auto ns = static_cast<uint32_t>(t.nsec);
    const uint64_t last8 = eightDigits(ns % 100'000'000);
    d[0] = '.';
    d[1] = static_cast<char>('0' + ns / 100'000'000);
    store64(d + 2, last8 | 0x3030'3030'3030'3030);
    const int zeros = last8 == 0 ? 8 : __builtin_clzll(last8) / 8;
    d += 10 - zeros;
  }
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
  if (char* end = FormatInstantTo(buf, t)) {
    n = static_cast<size_t>(end - buf);
    return {};
  }
  if (t.nsec < 0 || t.nsec >= 1'000'000'000) {
    return base::Error::New("instant nanoseconds out of range");
  }
  if (t.offset <= -kSecondsPerDay || t.offset >= kSecondsPerDay || t.offset % 60 != 0) {
    return base::Error::New("instant offset is not whole minutes within 24 hours");
  }
  return base::Error::New("instant year outside of range [0,9999]");
}

}  // namespace detail

std::string Instant::RFC3339() const {
  char buf[detail::kMaxInstantText];
  size_t n = 0;
  if (detail::FormatInstant(*this, buf, n)) return {};
  return std::string(buf, n);
}

}  // namespace tarnwell::state
