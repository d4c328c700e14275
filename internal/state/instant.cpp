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

struct Civil {
  int64_t year;
  int month;
  int day;
};

Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = floorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return Civil{yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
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

void put2(char* at, int64_t v) { std::memcpy(at, &kPairs[2 * static_cast<size_t>(v)], 2); }

void put4(char* at, int64_t v) {
  put2(at, v / 100);
  put2(at + 2, v % 100);
}

void put9(char* at, int64_t v) {
  at[0] = static_cast<char>('0' + v / 100'000'000);
  put4(at + 1, v / 10'000 % 10'000);
  put4(at + 5, v % 10'000);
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

base::Error FormatInstant(const Instant& t, char (&buf)[kMaxInstantText], size_t& n) {
  if (t.nsec < 0 || t.nsec >= 1'000'000'000)
    return base::Error::New("instant nanoseconds out of range");
  if (t.offset <= -kSecondsPerDay || t.offset >= kSecondsPerDay || t.offset % 60 != 0) {
    return base::Error::New("instant offset is not whole minutes within 24 hours");
  }
  // Guard the sum below: no year in range lies this far out.
  constexpr int64_t kFar = int64_t{1} << 48;
  if (t.sec < -kFar || t.sec > kFar)
    return base::Error::New("instant year outside of range [0,9999]");
  const int64_t local = t.sec + t.offset;
  const int64_t days = floorDiv(local, kSecondsPerDay);
  const int64_t sod = local - days * kSecondsPerDay;
  const Civil c = civilFromDays(days);
  if (c.year < 0 || c.year > 9999)
    return base::Error::New("instant year outside of range [0,9999]");

  put4(buf, c.year);
  buf[4] = '-';
  put2(buf + 5, c.month);
  buf[7] = '-';
  put2(buf + 8, c.day);
  buf[10] = 'T';
  put2(buf + 11, sod / 3600);
  buf[13] = ':';
  put2(buf + 14, sod / 60 % 60);
  buf[16] = ':';
  put2(buf + 17, sod % 60);
  n = 19;
  if (t.nsec != 0) {
    buf[n] = '.';
    put9(buf + n + 1, t.nsec);
    size_t end = n + 10;
    while (buf[end - 1] == '0') --end;
    n = end;
  }
  if (t.offset == 0) {
    buf[n++] = 'Z';
  } else {
    const int32_t mag = t.offset < 0 ? -t.offset : t.offset;
    buf[n] = t.offset < 0 ? '-' : '+';
    put2(buf + n + 1, mag / 3600);
    buf[n + 3] = ':';
    put2(buf + n + 4, mag / 60 % 60);
    n += 6;
  }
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
