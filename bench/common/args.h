// The command line of the hand-run benchmark programs, read in order: flags,
// options with a value ("--keep DIR") and plain arguments. A bad argument (an
// unknown option, an option whose value is missing or is the next option, a
// number that does not read or lies out of range) ends the program with
// status 2 and a line saying what is wrong, followed by the usage: a figure
// measured with a setting the program never understood is worse than none.
// Not thread-safe; used from main() only.
#pragma once
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace qx::bench {

class Args {
 public:
  Args(int argc, char** argv, std::string usage) : argc_(argc), argv_(argv), usage_(std::move(usage)) {
    for (int i = 1; i < argc; ++i) {
      const std::string_view a = argv[i];
      if (a == "-h" || a == "--help") {
        std::printf("%s\n", usage_.c_str());
        std::exit(0);
      }
    }
  }

  // The next argument, or nullopt after the last.
  std::optional<std::string> next() {
    if (at_ + 1 >= argc_) return std::nullopt;
    return argv_[++at_];
  }

  // The value of option `name` just read by next(): the argument after it,
  // refused when there is none or when it is itself an option.
  std::string value(const std::string& name) {
    if (at_ + 1 >= argc_) refuse(name + " needs a value");
    const std::string v = argv_[++at_];
    if (v.starts_with("--")) refuse(name + " needs a value, not the option " + v);
    return v;
  }

  // value(name) as a whole number from min to max.
  long long whole_value(const std::string& name, long long min, long long max) {
    return whole(name, value(name), min, max);
  }

  // `text` as a whole number from min to max; `what` names it in a refusal.
  long long whole(const std::string& what, std::string_view text, long long min, long long max) const {
    long long v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || v < min || v > max) {
      refuse(what + " must be a whole number from " + std::to_string(min) + " to " + std::to_string(max) + ", not '" +
             std::string(text) + "'");
    }
    return v;
  }

  // value(name) as a number from min to max.
  double number_value(const std::string& name, double min, double max) {
    const std::string text = value(name);
    double v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || !(v >= min && v <= max)) {
      refuse(name + " must be a number from " + std::to_string(min) + " to " + std::to_string(max) + ", not '" + text +
             "'");
    }
    return v;
  }

  // Ends the program: the reason, then the usage, on standard error; status 2.
  [[noreturn]] void refuse(const std::string& why) const {
    std::fprintf(stderr, "%s: %s\n%s\n", argv_[0], why.c_str(), usage_.c_str());
    std::exit(2);
  }

  // Refuses the argument just read as unknown.
  [[noreturn]] void unknown(const std::string& arg) const {
    refuse(arg.starts_with("-") ? "unknown option " + arg : "unexpected argument " + arg);
  }

 private:
  int argc_;
  char** argv_;
  std::string usage_;
  int at_ = 0;
};

}  // namespace qx::bench
