#include "cmd/tarnwell-probe/status.hpp"

#include <exception>
#include <istream>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

namespace tarnwell::probe {
namespace {

// Takes the status document from the stream as it arrives, keeping what the reports use: a
// count of the records, and the records of the pool's members (the pool may be larger than
// any list, and the answer need not be the daemon's). When a key repeats, the last one wins,
// as in the daemon's own reader. Nesting is capped as that reader caps it.
class StatusReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  StatusReader(const lifecycle::PoolMembers& pool, StatusRecords& out) : pool_(pool), out_(out) {}

  bool deep() const { return deep_; }
  // More members' records than the probe keeps.
  bool many() const { return many_; }
  // The root was an object whose last "sessions" was an object too.
  bool document() const { return root_ && sessions_; }

  bool null() override { return scalar(nullptr); }
  bool boolean(bool) override { return scalar(nullptr); }
  bool number_integer(number_integer_t) override { return scalar(nullptr); }
  bool number_unsigned(number_unsigned_t) override { return scalar(nullptr); }
  bool number_float(number_float_t, const string_t&) override { return scalar(nullptr); }
  bool string(string_t& v) override { return scalar(&v); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  enum class Ctx { kRoot, kSessions, kRecord, kOther };

  bool open(bool object) {
    if (stack_.size() >= static_cast<size_t>(state::kMaxDepth)) {
      deep_ = true;
      return false;
    }
    Ctx ctx = Ctx::kOther;
    // Not a status document when the root is not an object, but read to its end all the
    // same, so that an answer beyond the limits is reported as such whatever it holds.
    if (stack_.empty()) {
      root_ = object;
      if (object) ctx = Ctx::kRoot;
    } else if (stack_.back() == Ctx::kRoot && key_ == "sessions") {
      startSessions(object);
      if (object) ctx = Ctx::kSessions;
    } else if (stack_.back() == Ctx::kSessions) {
      startRecord(object);
      if (object) ctx = Ctx::kRecord;
    } else if (stack_.back() == Ctx::kRecord) {
      field(nullptr);
    }
    stack_.push_back(ctx);
    return true;
  }

  bool close() {
    const Ctx ctx = stack_.back();
    stack_.pop_back();
    if (ctx == Ctx::kRecord) {
      ++out_.count;
      if (member_) {
        if (out_.members.size() >= kMaxKeptRecords && !out_.members.contains(name_)) {
          many_ = true;
          return false;
        }
        out_.members.insert_or_assign(name_, std::move(record_));
      }
    }
    return true;
  }

  bool scalar(std::string* text) {
    if (stack_.empty()) return true;
    if (stack_.back() == Ctx::kRoot && key_ == "sessions") startSessions(false);
    if (stack_.back() == Ctx::kSessions) startRecord(false);
    if (stack_.back() == Ctx::kRecord) field(text);
    return true;
  }

  void startSessions(bool object) {
    sessions_ = object;
    out_.count = 0;
    out_.members.clear();
  }

  // A record other than an object is no record, and it replaces an earlier one.
  void startRecord(bool object) {
    name_ = std::move(key_);
    member_ = pool_.Place(name_).has_value();
    record_ = Record{};
    if (!object && member_) out_.members.erase(name_);
  }

  // A field that is not text counts as absent.
  void field(std::string* text) {
    if (!member_) return;
    if (key_ == "state") {
      record_.state = text ? std::move(*text) : std::string();
    } else if (key_ == "task") {
      record_.task = text ? std::move(*text) : std::string();
    } else if (key_ == "last_fail") {
      record_.lastFail.reset();
      if (text) {
        if (auto t = state::Instant::Parse(*text)) record_.lastFail = *t;
      }
    }
  }

  const lifecycle::PoolMembers& pool_;
  StatusRecords& out_;
  std::vector<Ctx> stack_;
  std::string key_;   // the last key read
  std::string name_;  // the record being read
  bool member_ = false;
  Record record_;
  bool root_ = false;
  bool sessions_ = false;
  bool deep_ = false;
  bool many_ = false;
};

}  // namespace

std::optional<Failure> ReadStatus(Answer& a, const lifecycle::PoolMembers& pool,
                                  Clock::time_point deadline, StatusRecords& out) {
  const std::string tooLarge =
      fmt::format("/status is larger than the {} MiB the probe reads", state::kMaxFileSize >> 20);
  if (a.length > static_cast<int64_t>(state::kMaxFileSize)) {
    return Failure{Api::kUnsure, tooLarge};
  }
  BodyStream body(a, state::kMaxFileSize, deadline);
  std::istream in(&body);
  StatusReader reader(pool, out);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(in, &reader, nlohmann::json::input_format_t::json,
                                   /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    // The SAX parser reports through parse_error; only allocation throws.
    return Failure{Api::kUnsure, fmt::format("reading /status: {}", e.what())};
  }
  if (body.overLimit()) return Failure{Api::kUnsure, tooLarge};
  if (reader.deep()) {
    return Failure{Api::kUnsure,
                   fmt::format("/status is nested deeper than {} levels", state::kMaxDepth)};
  }
  if (reader.many()) {
    return Failure{Api::kUnsure, fmt::format("/status holds more than the {} members' records "
                                             "the probe keeps",
                                             kMaxKeptRecords)};
  }
  if (body.error()) return Failure{Api::kDown, body.error().Message()};
  if (!ok || !reader.document()) return Failure{Api::kDown, "/status is not a status document"};
  return std::nullopt;
}

}  // namespace tarnwell::probe
