// The page's native facilities: which links open and how, and which paths can
// be revealed, against a recording default handler and a file manager served
// on a private session bus.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "native/native_facilities.h"
#include "test_support.h"

namespace qx::shell {
namespace {

using namespace std::chrono_literals;
using testing::pump_until;
using testing::read_lines;

// One private session bus and one recording default handler for the whole process:
// GIO reads both once.
class NativeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    tmp = std::make_unique<testing::TempDir>();
    // The handler is set up in the temporary folder, so the folder has to exist first; TearDown
    // releases it last.
    record = testing::install_recording_handler(tmp->path());
    // g_test_dbus_up starts a private bus daemon and puts its address in this process's
    // environment. It has to run before a test first asks GIO for the session bus, or GIO would
    // connect to the user's own bus.
    bus = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus);
  }
  void TearDown() override {
    // This waits for the process's shared session connection to be released, so whoever takes a
    // reference to that connection in a test must give it back, as ~FakeFileManager does.
    g_test_dbus_down(bus);
    g_object_unref(bus);
    tmp.reset();
  }
  std::unique_ptr<testing::TempDir> tmp;
  std::filesystem::path record;
  GTestDBus* bus = nullptr;
};
// Registered while statics are initialised, before the tests run. GoogleTest owns the object and
// deletes it, so this pointer is only for reaching record.
NativeEnvironment* const env = static_cast<NativeEnvironment*>(::testing::AddGlobalTestEnvironment(new NativeEnvironment));

// Turns a call that ends in a callback into a plain one: it runs the main loop until the
// completion has come and returns its error, where nothing means success. The callback writes to
// locals of this function, so it has to come before the return.
std::optional<std::string> run_completion(const std::function<void(Completion)>& start) {
  bool done = false;
  std::optional<std::string> error;
  start([&](std::optional<std::string> e) {
    error = std::move(e);
    done = true;
  });
  EXPECT_TRUE(pump_until([&] { return done; }));
  return error;
}

// Reads the file anew on each call, so a pump_until around it sees lines as the handler adds them.
std::vector<std::string> recorded() { return read_lines(env->record); }

TEST(ExternalUrl, OnlyWebMailAndPhoneLinksAreAllowed) {
  const std::vector<std::string> allowed = {
      "http://example.com",  "https://example.com/a?b=1#c", "HTTPS://EXAMPLE.COM/", "https://127.0.0.1:8443/x",
      "mailto:someone@example.com", "mailto:a@b.c?subject=hi", "tel:+86-10-1234-5678", "https://例子.测试/路径",
  };
  // An allowed link must come back unchanged: the upper-case scheme and the Chinese host and path
  // are neither normalised nor escaped.
  for (const std::string& url : allowed) EXPECT_EQ(allowed_external_url(url), url) << url;
  const std::vector<std::string> refused = {
      "",
      "file:///etc/passwd",
      "javascript:alert(1)",
      "data:text/html,hi",
      "ftp://example.com/",
      "quibex://localhost/index.html",
      "https://",
      "https:///path",
      "http:example.com",
      "mailto:",
      "tel:",
      "mailto://host",
      " https://example.com",
      "https://example.com/a b",
      "https://example.com/\n",
      "example.com",
      "/usr/bin/xterm",
      "smb://server/share",
  };
  for (const std::string& url : refused) EXPECT_FALSE(allowed_external_url(url).has_value()) << url;
}

TEST(ExternalUrl, OpensWithTheDefaultHandlerAndRefusesOtherSchemes) {
  // The record is shared by all tests of the process, so it is emptied here for the counts of 4
  // below to hold.
  std::filesystem::remove(env->record);
  for (const std::string url : {"https://example.com/docs?q=1&r=2", "http://example.org/", "mailto:a@example.com",
                                "tel:+8610123"}) {
    EXPECT_EQ(run_completion([&](Completion done) { open_external_url(url, std::move(done)); }), std::nullopt) << url;
  }
  // The completion may come before the handler has written its line, so the file is polled and not
  // read once.
  ASSERT_TRUE(pump_until([] { return recorded().size() >= 4; }));
  EXPECT_EQ(recorded(), (std::vector<std::string>{"https://example.com/docs?q=1&r=2", "http://example.org/",
                                                  "mailto:a@example.com", "tel:+8610123"}));
  for (const std::string url : {"file:///etc/passwd", "javascript:alert(1)", "x-terminal-emulator:"}) {
    EXPECT_NE(run_completion([&](Completion done) { open_external_url(url, std::move(done)); }), std::nullopt) << url;
  }
  // A refusal gives nothing to wait for. Running the loop a little longer gives a handler started
  // by mistake the time to write a fifth line.
  testing::pump_for(300ms);
  EXPECT_EQ(recorded().size(), 4u) << "a refused link never reaches a handler";
}

class Reveal : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(data_ / "logs");
    testing::write_file(data_ / "logs/backend.log", "log\n");
    // Its full path begins with the data folder's full path, so a check that compares only the
    // leading characters would take it for a path inside.
    std::filesystem::create_directories(tmp_ / "com.quibex.app-dev");
    testing::write_file(tmp_ / "outside.txt", "x");
    // The link itself lies inside the data folder and only its target lies outside, so a check of
    // the path's text alone would accept it.
    std::filesystem::create_symlink(tmp_ / "outside.txt", data_ / "link-out");
  }
  // Has to stay declared before data_, whose initialiser uses it.
  testing::TempDir tmp_;
  std::filesystem::path data_ = tmp_ / "com.quibex.app";
};

TEST_F(Reveal, OnlyExistingPathsInsideTheDataFolder) {
  auto inside = [&](std::vector<std::string> paths) { return paths_inside(data_, paths).has_value(); };
  EXPECT_TRUE(inside({data_.string()}));
  EXPECT_TRUE(inside({data_.string() + "/"}));
  EXPECT_TRUE(inside({(data_ / "logs/backend.log").string()}));
  // A ".." is no reason to refuse by itself; what counts is where the path ends up.
  EXPECT_TRUE(inside({(data_ / "logs/../logs/backend.log").string(), (data_ / "logs").string()}));
  EXPECT_FALSE(inside({}));
  EXPECT_FALSE(inside({"/etc/passwd"}));
  EXPECT_FALSE(inside({(data_ / "..").string()}));
  EXPECT_FALSE(inside({(data_ / "../outside.txt").string()}));
  EXPECT_FALSE(inside({(tmp_ / "com.quibex.app-dev").string()})) << "a sibling sharing the name's start";
  EXPECT_FALSE(inside({(data_ / "link-out").string()})) << "a link pointing outside";
  EXPECT_FALSE(inside({(data_ / "missing.txt").string()}));
  EXPECT_FALSE(inside({"com.quibex.app/logs"})) << "relative";
  EXPECT_FALSE(inside({""}));
  EXPECT_FALSE(inside({(data_ / "logs").string(), "/etc"})) << "one outside refuses all";
  // The result holds resolved paths and not the text passed in. The expected side is resolved too,
  // because the temporary folder may itself be reached through a link.
  EXPECT_EQ(paths_inside(data_, {(data_ / "logs/../logs/backend.log").string()})->front(),
            std::filesystem::canonical(data_ / "logs/backend.log"));
}

// org.freedesktop.FileManager1 served on the test's bus, recording ShowItems.
class FakeFileManager {
 public:
  FakeFileManager() {
    connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    static const char kXml[] =
        "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
        "<arg type='as' name='uris' direction='in'/><arg type='s' name='startup_id' direction='in'/>"
        "</method></interface></node>";
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
           GDBusMethodInvocation* invocation, gpointer self) {
          GVariantIter* iter = nullptr;
          const gchar* startup = nullptr;
          // "as" gives a new iterator that has to be freed, while "&s" only borrows from params.
          // The URIs are borrowed as well, so they are kept as std::string copies in shown.
          g_variant_get(params, "(as&s)", &iter, &startup);
          const gchar* uri = nullptr;
          while (g_variant_iter_next(iter, "&s", &uri)) static_cast<FakeFileManager*>(self)->shown.push_back(uri);
          g_variant_iter_free(iter);
          // A null value sends an empty reply, which ends the caller's wait for ShowItems.
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr, nullptr, {}};
    // The object is registered before the name is requested, so that a caller who sees the name
    // owned also finds the object behind it.
    object_ = g_dbus_connection_register_object(connection_, "/org/freedesktop/FileManager1", info->interfaces[0],
                                                &vtable, this, nullptr, nullptr);
    // The registration keeps its own reference to the interface description, so the parsed tree
    // can go now.
    g_dbus_node_info_unref(info);
    owner_ = g_bus_own_name_on_connection(
        connection_, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer self) { static_cast<FakeFileManager*>(self)->owned = true; },
        nullptr, this, nullptr);
    // The name is granted through a callback on the main loop. A constructor cannot use ASSERT, so
    // the test checks owned itself.
    pump_until([&] { return owned; });
  }
  ~FakeFileManager() {
    g_bus_unown_name(owner_);
    g_dbus_connection_unregister_object(connection_, object_);
    g_object_unref(connection_);
    // Lets the loop finish what is pending for the name and the connection before the next test,
    // which may count on there being no file manager.
    testing::pump_for(200ms);
  }
  std::vector<std::string> shown;
  bool owned = false;

 private:
  GDBusConnection* connection_;
  guint object_ = 0;
  guint owner_ = 0;
};

// The path must be absolute: g_filename_to_uri returns null for a relative one, which std::string
// cannot take.
std::string file_uri(const std::filesystem::path& p) {
  gchar* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
  std::string out = uri;
  g_free(uri);
  return out;
}

TEST_F(Reveal, AsksTheFileManagerToShowTheItems) {
  FakeFileManager manager;
  ASSERT_TRUE(manager.owned);
  std::filesystem::path log = data_ / "logs/backend.log";
  // The fake answers on the same main loop that run_completion pumps, so the call to the file
  // manager must not block this thread while it waits for the reply.
  EXPECT_EQ(run_completion([&](Completion done) {
              reveal_in_file_manager(data_, {log.string(), data_.string()}, std::move(done));
            }),
            std::nullopt);
  EXPECT_EQ(manager.shown, (std::vector<std::string>{file_uri(log), file_uri(data_)}));

  manager.shown.clear();
  EXPECT_NE(run_completion([&](Completion done) { reveal_in_file_manager(data_, {"/etc/passwd"}, std::move(done)); }),
            std::nullopt);
  EXPECT_TRUE(manager.shown.empty());
}

// No FakeFileManager exists here, so nobody owns the name on the private bus and the default
// handler is used instead. It gets the folder that holds the item: for logs/backend.log that is
// logs.
TEST_F(Reveal, WithoutAFileManagerOpensTheFolder) {
  std::filesystem::remove(env->record);
  std::filesystem::path log = data_ / "logs/backend.log";
  EXPECT_EQ(run_completion([&](Completion done) { reveal_in_file_manager(data_, {log.string()}, std::move(done)); }),
            std::nullopt);
  ASSERT_TRUE(pump_until([] { return !recorded().empty(); }));
  ASSERT_EQ(recorded().size(), 1u);
  // GIO hands a handler a local folder as a path or as a file URI.
  std::string got = recorded()[0];
  // For a plain path the conversion returns null and got stays as it is; only a URI is turned into
  // a path.
  if (gchar* path = g_filename_from_uri(got.c_str(), nullptr, nullptr)) {
    got = path;
    g_free(path);
  }
  EXPECT_EQ(got, (data_ / "logs").string());
}

}  // namespace
}  // namespace qx::shell
