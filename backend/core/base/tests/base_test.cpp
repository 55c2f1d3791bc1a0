#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "core/base/errors.h"
#include "core/base/log.h"
#include "core/base/numbers.h"
#include "core/base/paths.h"
#include "core/base/table.h"
#include "core/base/time.h"
#include "core/base/utf8.h"
#include "core/base/write_failure.h"

namespace qx {
namespace {

TEST(Errors, FactoriesCarryCodeStatusMessageAndDetail) {
  struct Case {
    QxError err;
    const char* code;
    int status;
    const char* message;
    const char* detail;
  };
  const Case cases[] = {
      {bad_request("坏了"), "BAD_REQUEST", 400, "坏了", "null"},
      {bad_request("坏了", Json::object()), "BAD_REQUEST", 400, "坏了", "null"},
      {bad_request("坏了", Json{{"symbol", "X"}}), "BAD_REQUEST", 400, "坏了", R"({"symbol":"X"})"},
      {unauthorized(), "UNAUTHORIZED", 401, "未授权：令牌缺失或错误", "null"},
      {not_found("secret", "nope"), "NOT_FOUND", 404, "资源不存在", R"({"resource":"secret","id":"nope"})"},
      {symbol_not_found("SH:600000"), "SYMBOL_NOT_FOUND", 404, "证券代码不存在：SH:600000",
       R"({"symbol":"SH:600000"})"},
      {unsupported_market("pm", "chart"), "UNSUPPORTED_MARKET", 400, "该市场暂不支持此项",
       R"({"market":"pm","feature":"chart"})"},
      {unsupported_period("2h"), "UNSUPPORTED_PERIOD", 400, "不支持的周期：2h", R"({"period":"2h"})"},
      {conflict("busy"), "CONFLICT", 409, "当前状态不允许此操作", R"({"reason":"busy"})"},
      {conflict("disabled", "任务已停用", Json{{"task_id", "x"}}), "CONFLICT", 409, "任务已停用",
       R"({"reason":"disabled","task_id":"x"})"},
      {data_not_ready(nullptr, nullptr), "DATA_NOT_READY", 409, "本地数据还在准备中",
       R"({"job_id":null,"progress":null})"},
      {source_unavailable("cn.spot", Json::array()), "SOURCE_UNAVAILABLE", 503, "cn.spot暂时无法获取",
       R"({"capability":"cn.spot","attempts":[]})"},
      {source_unavailable("cn.spot", Json::array(), "A股行情"), "SOURCE_UNAVAILABLE", 503, "A股行情暂时无法获取",
       R"({"capability":"cn.spot","attempts":[]})"},
      {not_implemented(3), "NOT_IMPLEMENTED", 501, "该功能将在第 3 期实现", R"({"phase":3})"},
      {internal_error(), "INTERNAL", 500, "内部错误，详见日志", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(c.err.code(), c.code);
    EXPECT_EQ(c.err.http_status(), c.status);
    EXPECT_EQ(c.err.message(), c.message);
    EXPECT_STREQ(c.err.what(), c.message);
    EXPECT_EQ(dump_json(c.err.detail_value()), c.detail);
  }
  EXPECT_EQ(dump_json(unauthorized().to_body()),
            R"({"error":{"code":"UNAUTHORIZED","message":"未授权：令牌缺失或错误","detail":null}})");
}

TEST(Json, DumpReplacesInvalidUtf8AndNulls) {
  Json v = Json::object();
  v["bad"] = std::string("a\xff" "b");
  v["nan"] = std::nan("");
  EXPECT_EQ(dump_json(v), "{\"bad\":\"a\xEF\xBF\xBD" "b\",\"nan\":null}");
  EXPECT_TRUE(parse_json("{oops").is_discarded());
}

std::string nested(int depth, std::string_view open, std::string_view close, std::string_view inner = "0") {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += inner;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

// Nesting is bounded before a value is built; text within the bound reads as before.
TEST(Json, ReaderBoundsNestingDepth) {
  std::string flat = "[";
  for (int i = 0; i < 200000; ++i) flat += i == 0 ? "1" : ",1";
  flat += "]";
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
    bool too_deep;
  };
  const std::vector<Case> cases = {
      {"arrays at the bound", nested(256, "[", "]"), true, false},
      {"arrays one past the bound", nested(257, "[", "]"), false, true},
      {"objects at the bound", nested(256, "{\"a\":", "}"), true, false},
      {"objects one past the bound", nested(257, "{\"a\":", "}"), false, true},
      {"mixed far past the bound", nested(50000, "[{\"k\":", "}]"), false, true},
      {"hostile depth, never closed", std::string(100000, '['), false, true},
      {"brackets inside strings count for nothing", "[\"" + std::string(1000, '[') + "\\\"{{{\"]", true, false},
      {"escaped quote does not end the string", "[\"\\\"" + std::string(300, '[') + "\"]", true, false},
      {"huge flat array", flat, true, false},
      {"malformed within the bound", "{\"a\":[1,}", false, false},
      {"too many closers do not lend depth", "]]]]" + nested(256, "[", "]"), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JsonRefusal why;
    Json v = parse_json(c.text, why);
    EXPECT_EQ(!v.is_discarded(), c.accepted);
    EXPECT_EQ(!parse_json(c.text).is_discarded(), c.accepted);
    EXPECT_EQ(!parse_json_unordered(c.text).is_discarded(), c.accepted);
    EXPECT_EQ(json_depth_within_bound(c.text), !c.too_deep);
    if (c.accepted) continue;
    EXPECT_EQ(why.too_deep, c.too_deep);
    if (c.too_deep) {
      EXPECT_EQ(why.reason, "JSON 嵌套层数超过 256");
    } else {
      EXPECT_EQ(why.reason, "JSON 格式错误");
      EXPECT_NE(why.detail.find("parse error"), std::string::npos) << why.detail;
    }
  }
  EXPECT_EQ(parse_json(flat).size(), 200000u);
  EXPECT_EQ(parse_json(nested(256, "[", "]", "7")).flatten().begin().value(), 7);
  EXPECT_EQ(dump_json(parse_json(R"({"b":1,"a":[true,null,"x"]})")), R"({"b":1,"a":[true,null,"x"]})");
}

// Every way a text can fail to read is a refusal with a reason in the user's
// words (the library's own English description kept apart for the log),
// through each entry of the reader; the library's out-of-range failure (a
// number beyond the double range) once escaped as an exception.
TEST(Json, EveryKindOfFailureIsARefusal) {
  struct Case {
    const char* name;
    std::string text;
    const char* reason;  // the refusal's reason, whole
    const char* detail;  // part of the library's description ("": none)
  };
  const std::vector<Case> cases = {
      {"malformed", "{\"a\":[1,}", "JSON 格式错误", "parse error"},
      {"truncated", "{\"a\":", "JSON 格式错误", "parse error"},
      {"empty", "", "JSON 格式错误", "parse error"},
      {"white space only", "  \n", "JSON 格式错误", "parse error"},
      {"text after the value", "[1] x", "JSON 格式错误", "parse error"},
      {"invalid UTF-8 in a string", "[\"\xff\xfe\"]", "JSON 格式错误", "parse error"},
      {"number beyond the double range", "1e309", "数字超出范围", "number overflow parsing '1e309'"},
      {"negative number beyond the range", "-1e400", "数字超出范围", "out_of_range"},
      {"huge number inside a body", R"({"settings":{"initial_cash":1e400}})", "数字超出范围", "out_of_range"},
      {"integer of 400 digits", std::string(400, '9'), "数字超出范围", "out_of_range"},
      {"nested too deep", nested(300, "[", "]"), "JSON 嵌套层数超过 256", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JsonRefusal why;
    EXPECT_TRUE(parse_json(c.text, why).is_discarded());
    EXPECT_EQ(why.reason, c.reason);
    if (*c.detail) {
      EXPECT_NE(why.detail.find(c.detail), std::string::npos) << why.detail;
    } else {
      EXPECT_EQ(why.detail, "");
    }
    JsonRefusal why_unordered;
    EXPECT_TRUE(parse_json_unordered(c.text, why_unordered).is_discarded());
    EXPECT_EQ(why_unordered.reason, why.reason);
    EXPECT_TRUE(parse_json(c.text).is_discarded());
    EXPECT_TRUE(parse_json_unordered(c.text).is_discarded());
    try {
      parse_json_or_throw(c.text, "stored row");
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                "stored row: " + why.reason + (why.detail.empty() ? "" : "（" + why.detail + "）"));
    }
    EXPECT_THROW(parse_json_unordered_or_throw(c.text, "resource"), std::runtime_error);
  }
  // A number beyond the range is told by where it sits, so that a request
  // names its field.
  using At = std::vector<std::variant<std::string, std::int64_t>>;
  const std::vector<std::pair<std::string, At>> places = {
      {R"({"settings":{"initial_cash":1e400}})", {"settings", "initial_cash"}},
      {R"([1,"x",[3,{},-1e309]])", {2, 2}},
      {R"({"a":[{"b":1},{"c":[[],1e999]}],"d":2})", {"a", 1, "c", 1}},
      {R"({"q\"\u00e9":2,"x\"y":)" + std::string(400, '9') + "}", {"x\"y"}},
  };
  for (const auto& [text, at] : places) {
    SCOPED_TRACE(text);
    JsonRefusal why, why_unordered;
    EXPECT_TRUE(parse_json(text, why).is_discarded());
    EXPECT_EQ(why.at, at);
    EXPECT_TRUE(parse_json_unordered(text, why_unordered).is_discarded());
    EXPECT_EQ(why_unordered.at, at);
  }
  // The largest finite doubles still read.
  EXPECT_EQ(parse_json("1.7976931348623157e308").get<double>(), 1.7976931348623157e308);
  EXPECT_EQ(parse_json("-1e308").get<double>(), -1e308);
}

TEST(Json, OwnTextThrowsWhenRefused) {
  EXPECT_EQ(parse_json_or_throw("[1]", "resource")[0], 1);
  EXPECT_EQ(parse_json_unordered_or_throw(R"({"a":2})", "resource")["a"], 2);
  try {
    parse_json_or_throw(nested(300, "[", "]"), "stored row");
    ADD_FAILURE() << "deep text accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "stored row: JSON 嵌套层数超过 256");
  }
  EXPECT_THROW(parse_json_unordered_or_throw("{oops", "resource"), std::runtime_error);
}

TEST(Numbers, HalfEvenOnTheBinaryValue) {
  EXPECT_EQ(*r6(1.23456789), 1.234568);
  EXPECT_FALSE(r6(std::nan("")).has_value());
  EXPECT_FALSE(r6(INFINITY).has_value());
  EXPECT_EQ(round_half_even(2.675, 2), 2.67);  // binary value is below the half
  EXPECT_EQ(round_half_even(0.125, 2), 0.12);  // exact tie goes to even
  EXPECT_EQ(round_half_even(0.375, 2), 0.38);
  EXPECT_EQ(*fnum(7), 7.0);
}

TEST(Time, IsoRoundTrips) {
  EXPECT_EQ(iso_utc_micros(0), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(iso_utc_micros(1704164645123456), "2024-01-02T03:04:05.123456+00:00");
  auto t = parse_iso_time("2024-01-02T11:04:05+08:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(iso_utc(*t), "2024-01-02T03:04:05+00:00");
  EXPECT_EQ(iso_utc(*parse_iso_time("2024-01-02 03:04:05")), "2024-01-02T03:04:05+00:00");
  EXPECT_FALSE(parse_iso_time("2024-13-02T00:00:00"));
  EXPECT_EQ(iso_date(*parse_iso_date("2024-02-29")), "2024-02-29");
  EXPECT_FALSE(parse_iso_date("2023-02-29"));
  EXPECT_EQ(iso_date(-1), "1969-12-31");
}

TEST(Table, TypedColumnsWithMissingValues) {
  Table t;
  t.set(Column::of_f64("close", {1.0, nan_value(), 3.0}));
  auto& sym = t.add("symbol", ColType::Text);
  sym.str[0] = "SH:600000";
  sym.valid[0] = 1;
  EXPECT_EQ(t.rows(), 3u);
  EXPECT_TRUE(t.col("close").is_null(1));
  EXPECT_TRUE(t.col("symbol").is_null(2));
  EXPECT_EQ(*t.col("symbol").text(0), "SH:600000");
  EXPECT_THROW(t.set(Column::of_f64("open", {1.0})), std::invalid_argument);
  t.as_of_us = 42;
  auto picked = t.take({2, 0});
  EXPECT_EQ(picked.col("close").f64[0], 3.0);
  EXPECT_EQ(picked.as_of_us, 42);
  EXPECT_EQ(t.select({"symbol", "nope"}).column_names(), std::vector<std::string>{"symbol"});
  Column ints("n", ColType::I64);
  ints.push(nan_value());
  ints.push_int(5);
  EXPECT_TRUE(ints.is_null(0));
  EXPECT_EQ(ints.number(1), 5.0);
}

TEST(Redact, LongestFirstAndVendorKeys) {
  log::register_secret("abc");  // too short: never masked
  log::register_secret("tok1");
  log::register_secret("tok1-long-secret");
  EXPECT_EQ(log::redact("abc tok1 x tok1-long-secret y"), "abc *** x *** y");
  EXPECT_EQ(log::redact("key sk-ant-api03-AbC_d-9 end"), "key *** end");
  EXPECT_EQ(log::redact("prefix sk-ant- only"), "prefix sk-ant- only");
}

class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("qx-log-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    log::setup(dir_, false, /*echo_stderr=*/false);
  }
  void TearDown() override {
    log::shutdown();
    std::filesystem::remove_all(dir_);
  }
  std::string read(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::filesystem::path dir_;
};

TEST_F(LogFile, LineFormatLevelsAndMasking) {
  log::register_secret("s3cr3t-value");
  log::Logger lg("quibex.test");
  log::set_thread_name("tester");
  lg.debug("hidden at INFO");
  lg.info("token is {}", "s3cr3t-value");
  lg.exception("unhandled error: boom s3cr3t-value", std::runtime_error("failed with s3cr3t-value"));
  log::flush();
  auto text = read(dir_ / "backend.log");
  EXPECT_EQ(text.find("hidden at INFO"), std::string::npos);
  EXPECT_EQ(text.find("s3cr3t-value"), std::string::npos);
  std::regex line(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} (DEBUG|INFO|WARNING|ERROR|CRITICAL) \S+ \S+: )");
  std::istringstream in(text);
  std::string first;
  std::getline(in, first);
  EXPECT_TRUE(std::regex_search(first, line)) << first;
  EXPECT_NE(first.find("INFO tester quibex.test: token is ***"), std::string::npos) << first;
  EXPECT_NE(text.find("runtime_error: failed with ***"), std::string::npos) << text;
}

// Well-formed UTF-8 only: overlong forms, surrogates, code points past
// U+10FFFF, stray continuation bytes and cut-off sequences are not; each bad
// byte is escaped on its own and the good ones around it stay.
TEST(Utf8, ValidityAndEscaping) {
  struct Case {
    const char* name;
    std::string text;
    const char* escaped;  // nullptr: valid, comes back unchanged
  };
  const std::vector<Case> cases = {
      {"empty", "", nullptr},
      {"ASCII", "SH:600519", nullptr},
      {"Chinese and a four-byte character", "贵州茅台 \xF0\x9F\x98\x80", nullptr},
      {"largest code point", "\xF4\x8F\xBF\xBF", nullptr},
      {"lone 0xFF", "\xFF", "\\xff"},
      {"cut-off sequence at the end", "abc\xC3", "abc\\xc3"},
      {"stray continuation byte", "a\x80" "b", "a\\x80b"},
      {"overlong slash", "\xC0\xAF", "\\xc0\\xaf"},
      {"overlong three-byte form", "\xE0\x80\xAF", "\\xe0\\x80\\xaf"},
      {"surrogate", "\xED\xA0\x80", "\\xed\\xa0\\x80"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"bad byte between good text", "茅\xFE台", "茅\\xfe台"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(valid_utf8(c.text), c.escaped == nullptr);
    EXPECT_EQ(escape_invalid_utf8(c.text), c.escaped ? std::string(c.escaped) : c.text);
  }
}

// A line carrying bytes that are not UTF-8 (a request parameter, an outside
// answer) is written escaped, so the log stays text.
TEST_F(LogFile, BytesThatAreNotUtf8AreEscaped) {
  log::Logger lg("quibex.test");
  lg.info("symbol {} name {}", "abc\xC3", "茅台\xFF");
  log::flush();
  const auto text = read(dir_ / "backend.log");
  EXPECT_TRUE(valid_utf8(text));
  EXPECT_NE(text.find("symbol abc\\xc3 name 茅台\\xff"), std::string::npos) << text;
}

TEST_F(LogFile, RotatesAtFiveMiBKeepingFiveBackups) {
  log::Logger lg("quibex.rot");
  std::string chunk(100 * 1024, 'x');
  for (int i = 0; i < 7 * 52; ++i) lg.info("{}", chunk);
  log::flush();
  for (int i = 1; i <= 5; ++i) EXPECT_TRUE(std::filesystem::exists(dir_ / ("backend.log." + std::to_string(i)))) << i;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "backend.log.6"));
  EXPECT_LT(std::filesystem::file_size(dir_ / "backend.log.1"), 5u * 1024 * 1024);
}

TEST(Paths, ResolveCreatesFixedEntries) {
  auto root = std::filesystem::temp_directory_path() / ("qx-paths-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  auto paths = DataPaths::resolve(root / "a" / ".." / "b", false);
  EXPECT_EQ(paths.root, std::filesystem::canonical(root / "b"));
  for (const auto& d : {paths.logs_dir(), paths.cache_dir(), paths.backups_dir(), paths.backtests_dir(),
                        paths.journal_dir()}) {
    EXPECT_TRUE(std::filesystem::is_directory(d)) << d;
  }
  EXPECT_EQ(paths.duck_path().filename(), "market.duckdb");
  std::filesystem::remove_all(root);
}

TEST(WriteFailure, EveryErrnoAUserCanMeetHasWords) {
  const std::pair<int, std::string> cases[] = {
      {EROFS, "只读文件系统"},
      {EACCES, "没有写入权限"},
      {EPERM, "没有写入权限"},
      {ENOSPC, "磁盘空间不足"},
      {EDQUOT, "超出了磁盘配额"},
      {ENOTDIR, "路径中有一级不是文件夹"},
      {ENOENT, "路径中有一级不存在"},
      {EEXIST, "这个位置已有同名的项目，它不是文件夹"},
      {EISDIR, "这个位置是一个文件夹，不是文件"},
      {ELOOP, "路径中的链接太多或互相指向"},
      {ENAMETOOLONG, "路径太长"},
      {EIO, "磁盘读写出错"},
      {ENODEV, "磁盘不可用"},
      {ENOTCONN, "所在的磁盘已断开"},
      {EBUSY, "正被别的程序占用"},
      {EMFILE, "打开的文件太多"},
      {EPROTO, "写入时出现意外的系统错误（错误码 " + std::to_string(EPROTO) + "）"},
  };
  for (const auto& [err, words] : cases) {
    SCOPED_TRACE(err);
    EXPECT_EQ(write_failure_reason(err), words);
  }
}

// A data folder that cannot be made, in the words the window shows: the
// folder, why, and what to do about it.
TEST(Paths, AFolderThatCannotBeMadeIsRefusedNamingItWhyAndWhatToDo) {
  const auto base = std::filesystem::temp_directory_path() / ("qx-refused-" + std::to_string(::getpid()));
  struct Case {
    const char* name;
    std::filesystem::path folder;
    std::function<void()> plant;
    std::string words;
  };
  const std::string permissions = "。请把它放到可写的磁盘上或改正它的权限，再重启数据服务";
  const std::string reconnect = "。请接上链接指向的磁盘，或把链接改到存在的文件夹，再重启数据服务";
  const Case cases[] = {
      {"a file in its place", base / "file/data", [&] { std::ofstream(base / "file"); },
       "数据文件夹无法写入：" + (base / "file/data").string() + "（路径中有一级不是文件夹）" + permissions},
      {"itself a link to nothing", base / "link",
       [&] { std::filesystem::create_directory_symlink(base / "unplugged/quibex", base / "link"); },
       "数据文件夹无法写入：" + (base / "link").string() + "（它是一个链接，指向的位置不存在：" +
           (base / "unplugged/quibex").string() + "）" + reconnect},
      {"under a relative link to nothing", base / "home/data",
       [&] { std::filesystem::create_directory_symlink("../moved", base / "home"); },
       "数据文件夹无法写入：" + (base / "home/data").string() + "（路径中的 " + (base / "home").string() +
           " 是一个链接，指向的位置不存在：" + std::filesystem::path(base.parent_path() / "moved").string() + "）" +
           reconnect},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(base);
    c.plant();
    try {
      DataPaths::resolve(c.folder, false);
      ADD_FAILURE() << "the folder was accepted";
    } catch (const StartFailure& e) {
      EXPECT_EQ(std::string(e.what()), c.words);
    }
  }
  std::filesystem::remove_all(base);
  EXPECT_EQ(unwritable_data_folder(base, ENOSPC),
            "数据文件夹无法写入：" + base.string() + "（磁盘空间不足）。请腾出磁盘空间后重启数据服务");
}

}  // namespace
}  // namespace qx
