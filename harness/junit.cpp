// The JUnit XML report, for CI systems:
//
//   <?xml version="1.0" encoding="UTF-8"?>
//   <testsuites>
//     <testsuite name="PROGRAM" tests="7" failures="1" errors="0" skipped="0" time="0.041"
//                timestamp="2026-12-20T12:45:27">
//       <testcase name="hook_check_clears_idle_ready" classname="PROGRAM" time="0.010">
//         <failure message="FIRST LINE OF THE REPORT" type="failure">SECTION</failure>
//         <system-out>WHAT THE TEST PRINTED</system-out>
//       </testcase>
//       ...
//
// PROGRAM is the suite's name as the runner has it (SuiteSettings::program).  A testcase per run,
// NAME#k with --repeat above 1; every testcase of a test whose verdicts differ carries the property
// flaky=true.  An interrupted run is a complete report of what ran: the suite carries the property
// interrupted=SIGINT (or the like), and each run cut short is a testcase with an error.  The text
// is valid XML whatever a test printed: invalid UTF-8 becomes U+FFFD and the characters XML cannot
// hold are escaped as the transcript escapes them ("\x1B").
//
// Memory stays bounded however long the run: each testcase goes to a scratch file (the body) as
// its run ends.  Whether a test is flaky is known only at the end, so the report is assembled
// then, in a second scratch file beside the first (the header with the counts, the body with the
// flaky properties added, the footer).  A regular file at the path, or nothing, is then replaced
// by a rename, so that a reader never sees half a file; anything else there (a named pipe, a
// device, /dev/fd/N) is opened when the run starts and written in place at the end, since a rename
// would put a file where it stood, and its scratch files go to the temporary directory, as a
// device's directory takes none.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "harness/detail/file.hpp"
#include "harness/detail/terminal.hpp"
#include "harness/fs.hpp"
#include "harness/report.hpp"
#include "harness/text.hpp"

namespace harness {
namespace {
namespace fs = std::filesystem;

// --- XML text -------------------------------------------------------------------------------

// `bytes` as XML character data, or as an attribute value.  Line feeds and tabs stay (written as
// references in an attribute, where a reader would normalise them to blanks); every other control
// character is escaped as the transcript escapes it, so that no escape sequence reaches a terminal
// showing the file, and U+FFFE and U+FFFF, which XML cannot hold, byte by byte the same way.
std::string xml_text(std::string_view bytes, bool attribute = false) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const CodePoint c = first_code_point(bytes.substr(i));
    if (c.value == '&') {
      out += "&amp;";
    } else if (c.value == '<') {
      out += "&lt;";
    } else if (c.value == '>') {
      out += "&gt;";
    } else if (c.value == '"' && attribute) {
      out += "&quot;";
    } else if (c.value == '\n' || c.value == '\t') {
      out += attribute ? "&#" + std::to_string(c.value) + ";"
                       : std::string(1, static_cast<char>(c.value));
    } else if (is_control(c.value)) {
      out += escape_control(c.value);
    } else if (c.value == 0xFFFE || c.value == 0xFFFF) {
      for (const char byte : bytes.substr(i, c.length))
        out += escape_control(static_cast<unsigned char>(byte));
    } else if (c.value == 0xFFFD) {
      out += "\xEF\xBF\xBD";
    } else {
      out += bytes.substr(i, c.length);
    }
    i += c.length;
  }
  return out;
}

std::string xml_seconds(std::chrono::steady_clock::duration d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", std::chrono::duration<double>(d).count());
  return text;
}

// "2026-12-20T12:45:27", in UTC: the form the JUnit schema gives, which has no zone.
std::string xml_timestamp(std::chrono::system_clock::time_point t) {
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss time{std::chrono::floor<std::chrono::seconds>(t - day)};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

// A report's first line without its indent: an equality check without a message of its own
// starts with "  actual: ".
std::string first_line(std::string_view text) {
  text = text.substr(0, text.find('\n'));
  text.remove_prefix(std::min(text.find_first_not_of(' '), text.size()));
  return std::string(text);
}

// --- Scratch files --------------------------------------------------------------------------

// Every file system the suite runs on takes names of up to 255 bytes (UTF-16 units on Windows).
constexpr std::size_t kNameUnits = 255;
constexpr std::size_t kScratchSuffixUnits = 18;  // "." before, ".0123456789ab.tmp" after

// `name` cut to at most `units`, never inside a character: a UTF-8 sequence, or a surrogate pair.
fs::path::string_type cut_name(fs::path::string_type name, std::size_t units) {
  if (name.size() <= units) return name;
  const auto continues = [](auto u) {
    if constexpr (sizeof(u) == 1) {
      return (static_cast<unsigned char>(u) & 0xC0) == 0x80;
    } else {
      return u >= 0xDC00 && u <= 0xDFFF;
    }
  };
  std::size_t end = units;
  while (end > 0 && continues(name[end])) --end;
  name.resize(end);
  return name;
}

// A file in `dir` under a fresh hidden name made from `name`, removed when it goes unless it
// became the target.
class ScratchFile {
 public:
  // ".NAME.0123456789ab.tmp", NAME cut so that the whole is a valid name whatever NAME's length.
  static Result<ScratchFile> create_in(const fs::path& dir, const fs::path& name) {
    std::random_device seed;
    std::mt19937_64 rng(seed());
    const fs::path stem = cut_name(name.native(), kNameUnits - kScratchSuffixUnits);
    for (int attempt = 0; attempt < 100; ++attempt) {
      char suffix[24];
      std::snprintf(suffix, sizeof suffix, ".%012llx.tmp",
                    static_cast<unsigned long long>(rng() & 0xFFFFFFFFFFFFULL));
      fs::path path = dir / ".";
      path += stem;
      path += suffix;
      // Asked quietly: a name taken is a reason to draw another, and an error is the caller's.
      std::error_code ec;
      const fs::file_status status = fs::symlink_status(path, ec);
      if (fs::exists(status)) continue;
      if (ec && status.type() != fs::file_type::not_found) return Error::from_code(ec);
      errno = 0;
      ScratchFile file(path);
      if (!file.out_.is_open()) {
        return Error{errno != 0 ? Error::from_errno(errno).description : "cannot create a file"};
      }
      return file;
    }
    return Error{"too many scratch files exist"};
  }

  ScratchFile(ScratchFile&& other) noexcept
      : path_(std::exchange(other.path_, {})), out_(std::move(other.out_)) {}
  ScratchFile& operator=(ScratchFile&&) = delete;
  ~ScratchFile() { remove(); }

  std::ofstream& out() { return out_; }
  const fs::path& path() const { return path_; }

  // Closes the file; its write errors, if any.
  Status close() {
    out_.close();
    if (out_.fail()) return Error{"could not write " + path_to_utf8(path_)};
    return Done{};
  }

  // Makes it `target` (replacing what was there).
  Status commit_as(const fs::path& target) {
    std::error_code ec;
    fs::rename(path_, target, ec);
    if (ec) return Error::from_code(ec);
    path_.clear();
    return Done{};
  }

  void remove() {
    if (path_.empty()) return;
    out_.close();
    std::error_code ec;
    fs::remove(path_, ec);
    path_.clear();
  }

 private:
  explicit ScratchFile(fs::path path) : path_(std::move(path)), out_(path_, std::ios::binary) {}

  fs::path path_;  // empty once committed or removed
  std::ofstream out_;
};

// --- The reporter ---------------------------------------------------------------------------

struct Verdicts {
  std::size_t runs = 0, failures = 0;
};

class JunitReporter final : public Reporter {
 public:
  // `in_place`: the open target, written in place with scratch files in `scratch_dir`; null: the
  // target is replaced, its scratch files beside it.  `program` names the suite and its classes.
  JunitReporter(fs::path target, ScratchFile body, detail::File in_place, fs::path scratch_dir,
                std::string_view program)
      : target_(std::move(target)),
        body_(std::move(body)),
        in_place_(std::move(in_place)),
        scratch_dir_(std::move(scratch_dir)),
        program_(xml_text(program, true)) {}

  void started(const RunPlan& plan) override {
    repeat_ = plan.repeat;
    shuffle_seed_ = plan.shuffle_seed;
    start_ = std::chrono::steady_clock::now();
    timestamp_ = std::chrono::system_clock::now();
  }

  void test_started(std::string_view name, unsigned run) override {
    running_.emplace(run_name(name, run, repeat_), std::chrono::steady_clock::now());
  }

  void finished(const TestOutcome& o) override {
    const std::string name = run_name(o.name, o.run, repeat_);
    running_.erase(name);
    Verdicts& v = verdicts_[o.name];
    ++v.runs;
    std::string element = "    <testcase name=\"" + xml_text(name, true) + "\" classname=\"" +
                          program_ + "\" time=\"" + xml_seconds(o.elapsed) + "\">\n";
    if (!o.passed) {
      ++v.failures;
      ++failures_;
      element += "      <failure message=\"" + xml_text(first_line(o.report), true) +
                 "\" type=\"failure\">" + xml_text(failure_section(o)) + "</failure>\n";
    }
    if (!o.captured.empty())
      element += "      <system-out>" + xml_text(o.captured) + "</system-out>\n";
    body_.out() << element << "    </testcase>\n";
    ++tests_;
  }

  void summary(const RunSummary&) override { write(std::nullopt); }

  void interrupted(std::string_view what) override {
    // Each run cut short is a testcase of its own, with an error: it neither passed nor failed.
    for (const auto& [name, since] : running_) {
      body_.out() << "    <testcase name=\"" << xml_text(name, true) << "\" classname=\""
                  << program_ << "\" time=\""
                  << xml_seconds(std::chrono::steady_clock::now() - since) << "\">\n"
                  << "      <error message=\"interrupted by " << xml_text(what, true)
                  << "\" type=\"interrupted\"/>\n    </testcase>\n";
      ++tests_;
      ++errors_;
    }
    write(std::string(what));
  }

  std::optional<std::string> failure() const override { return failure_; }

 private:
  void write(const std::optional<std::string>& interrupted) {
    auto final_file = ScratchFile::create_in(scratch_dir_, target_.filename());
    Status written = final_file ? assemble(final_file.value(), interrupted) : final_file.error();
    if (written) {
      written = in_place_ ? copy_into_target(final_file.value().path())
                          : final_file.value().commit_as(target_);
    }
    body_.remove();
    if (!written) {
      failure_ = "could not write the JUnit report " + path_to_utf8(target_) + ": " +
                 written.error().description;
    }
  }

  Status assemble(ScratchFile& file, const std::optional<std::string>& interrupted) {
    if (Status closed = body_.close(); !closed) return closed;
    std::ofstream& out = file.out();
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n"
        << "  <testsuite name=\"" << program_ << "\" tests=\"" << tests_ << "\" failures=\""
        << failures_ << "\" errors=\"" << errors_ << "\" skipped=\"0\" time=\""
        << xml_seconds(std::chrono::steady_clock::now() - start_) << "\" timestamp=\""
        << xml_timestamp(timestamp_) << "\">\n";
    if (interrupted || shuffle_seed_) {
      out << "    <properties>\n";
      if (shuffle_seed_)
        out << "      <property name=\"shuffle_seed\" value=\"" << *shuffle_seed_ << "\"/>\n";
      if (interrupted) {
        out << "      <property name=\"interrupted\" value=\"" << xml_text(*interrupted, true)
            << "\"/>\n";
      }
      out << "    </properties>\n";
    }
    if (Status copied = copy_body(out); !copied) return copied;
    out << "  </testsuite>\n</testsuites>\n";
    return file.close();
  }

  // The assembled report written to the open target, which is closed after it.
  Status copy_into_target(const fs::path& report) {
    std::ifstream in(report, std::ios::binary);
    if (!in) return Error{"could not read back " + path_to_utf8(report)};
    std::FILE* out = in_place_.get();
    char buffer[1 << 16];
    errno = 0;
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
      const auto n = static_cast<std::size_t>(in.gcount());
      if (std::fwrite(buffer, 1, n, out) != n) return Error::from_errno(errno);
    }
    if (in.bad()) return Error{"could not read back " + path_to_utf8(report)};
    if (std::fclose(in_place_.release()) != 0) return Error::from_errno(errno);
    return Done{};
  }

  // The body, with the flaky property added to every testcase of a flaky test.  A line that
  // starts a testcase can only be one: text never holds a raw '<'.
  Status copy_body(std::ofstream& out) {
    std::set<std::string> flaky;
    for (const auto& [name, v] : verdicts_) {
      if (v.failures > 0 && v.failures < v.runs) flaky.insert(xml_text(name, true));
    }
    std::ifstream in(body_.path(), std::ios::binary);
    if (!in) return Error{"could not read back " + path_to_utf8(body_.path())};
    constexpr std::string_view kStart = "    <testcase name=\"";
    for (std::string line; std::getline(in, line);) {
      out << line << '\n';
      if (flaky.empty() || !line.starts_with(kStart)) continue;
      std::string name = line.substr(kStart.size(), line.find('"', kStart.size()) - kStart.size());
      if (repeat_ > 1) name.erase(name.rfind('#'));
      if (flaky.count(name) != 0) {
        out << "      <properties><property name=\"flaky\" value=\"true\"/></properties>\n";
      }
    }
    if (in.bad()) return Error{"could not read back " + path_to_utf8(body_.path())};
    return Done{};
  }

  const fs::path target_;
  ScratchFile body_;
  detail::File in_place_;
  const fs::path scratch_dir_;
  unsigned repeat_ = 1;
  std::optional<std::uint64_t> shuffle_seed_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::system_clock::time_point timestamp_;
  std::map<std::string, std::chrono::steady_clock::time_point> running_;  // run name -> start
  std::map<std::string, Verdicts> verdicts_;                              // per test
  std::size_t tests_ = 0, failures_ = 0, errors_ = 0;
  std::optional<std::string> failure_;
  std::string program_;  // the suite's name, escaped for an attribute
};

}  // namespace

Result<std::unique_ptr<Reporter>> make_junit_reporter(const fs::path& path,
                                                      std::string_view program) {
  std::error_code ec;
  const fs::file_type type = fs::status(path, ec).type();
  if (type == fs::file_type::directory) return Error{path_to_utf8(path) + " is a directory"};
  // A device that takes bytes and shows none (/dev/null) mixes nothing, so stdout may go there too.
  const bool sink = type == fs::file_type::character && !is_terminal(StdStream::out);
  if (!sink && is_stream_target(path, StdStream::out)) {
    return Error{"it is where the console report goes (stdout), and the two would be mixed"};
  }
  detail::File in_place;
  fs::path scratch_dir = path.parent_path();
  // Not found, or not looked at (a name too long): the rename says what is wrong, as before.
  if (type != fs::file_type::regular && type != fs::file_type::not_found &&
      type != fs::file_type::none) {
    auto opened = detail::open_in_place(path);
    if (!opened) return opened.error();
    in_place = std::move(opened).value();
    scratch_dir = fs::temp_directory_path(ec);
    if (ec) return Error{"no temporary directory for its scratch files: " + ec.message()};
  }
  auto body = ScratchFile::create_in(scratch_dir, path.filename());
  if (!body) return body.error();
  return std::unique_ptr<Reporter>(std::make_unique<JunitReporter>(
      path, std::move(body).value(), std::move(in_place), std::move(scratch_dir), program));
}

}  // namespace harness
