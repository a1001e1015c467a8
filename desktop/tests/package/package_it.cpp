// The Debian package as a user installs it: cpack builds it from the built programs, dpkg-deb unpacks
// it into a temporary root, and the menu entry in there is checked and followed. The entry and the
// AppStream metainfo must be valid, the entry must name a program and an icon that the package
// carries, with korvel-mcp beside the program, and the program it names must show the front end in
// the real window (WebKitWebDriver, under Xvfb).
//
// The cases differ in the prefixes: the tree as configured (its install prefix is not the package's),
// a tree configured for another install prefix, and a package placed under another prefix.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "testing/webdriver.hpp"

using namespace korvel::testing;
namespace fs = std::filesystem;

extern char** environ;

namespace {

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Ran {
  int status = -1;     // the exit status, or -1 when the program did not start or did not exit
  std::string output;  // standard output and standard error together
};

// Runs argv[0] (found on PATH) in dir with its output going to a log file in dir.
Ran run(const std::vector<std::string>& argv, const fs::path& dir) {
  Ran r;
  const fs::path log = dir / "command.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    r.output = "cannot start " + argv[0] + ": " + std::strerror(rc);
    return r;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
  r.output = read_text(log);
  return r;
}

// The key's value in the [Desktop Entry] group, or nothing.
std::optional<std::string> entry_value(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  bool in_group = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("[")) {
      in_group = line == "[Desktop Entry]";
      continue;
    }
    if (in_group && line.starts_with(key + "=")) return line.substr(key.size() + 1);
  }
  return std::nullopt;
}

bool is_executable_file(const fs::path& p) {
  return fs::is_regular_file(fs::symlink_status(p)) && ::access(p.c_str(), X_OK) == 0;
}

struct PackageCase {
  const char* name;
  const char* tree_prefix;       // the tree's CMAKE_INSTALL_PREFIX; nullptr: the tree that was built
  const char* packaging_prefix;  // what cpack is told; nullptr: the package's own setting
  const char* installs_under;    // where the package puts its files
};
void PrintTo(const PackageCase& c, std::ostream* os) { *os << c.name; }

class PackageTest : public ::testing::TestWithParam<PackageCase> {
 protected:
  fs::path dir_;
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "korvel-package-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A tree of this project configured with another install prefix, holding the programs already
  // built: the prefix changes nothing that is compiled, so the built files stand for its own.
  fs::path tree_with_prefix(const std::string& prefix) {
    const fs::path tree = dir_ / "tree";
    fs::create_directories(tree);
    auto r = run({KORVEL_CMAKE_COMMAND, "-S", KORVEL_SOURCE_DIR, "-B", tree.string(), "-G", KORVEL_CMAKE_GENERATOR,
                  "-DCMAKE_C_COMPILER=" KORVEL_C_COMPILER, "-DCMAKE_CXX_COMPILER=" KORVEL_CXX_COMPILER,
                  "-DKORVEL_TESTS=OFF", "-DKORVEL_IDENTIFIER=" KORVEL_IDENTIFIER, "-DCMAKE_INSTALL_PREFIX=" + prefix},
                 dir_);
    EXPECT_EQ(r.status, 0) << r.output;
    for (const fs::path& built : {fs::path(KORVEL_DESKTOP_EXE), fs::path(KORVEL_MCP_EXE)}) {
      const fs::path to = tree / fs::relative(built, KORVEL_BINARY_DIR);
      fs::create_directories(to.parent_path());
      fs::copy_file(built, to, fs::copy_options::overwrite_existing);
    }
    return tree;
  }
};

TEST_P(PackageTest, TheMenuEntryStartsTheProgram) {
  const PackageCase& c = GetParam();
  const fs::path tree = c.tree_prefix ? tree_with_prefix(c.tree_prefix) : fs::path(KORVEL_BINARY_DIR);
  ASSERT_FALSE(HasFailure());

  // Built with cpack into a directory of this case's own, then unpacked as dpkg would.
  const fs::path out = dir_ / "out";
  std::vector<std::string> cpack = {KORVEL_CPACK_COMMAND, "--config", (tree / "CPackConfig.cmake").string(),
                                    "-B", out.string()};
  if (c.packaging_prefix)
    cpack.insert(cpack.end(), {"-D", std::string("CPACK_PACKAGING_INSTALL_PREFIX=") + c.packaging_prefix});
  // Only the tree as built computes the dependency list: it does not depend on a prefix, and
  // dpkg-shlibdeps takes most of cpack's time.
  if (c.tree_prefix || c.packaging_prefix) cpack.insert(cpack.end(), {"-D", "CPACK_DEBIAN_PACKAGE_SHLIBDEPS=OFF"});
  auto built = run(cpack, dir_);
  ASSERT_EQ(built.status, 0) << built.output;
  std::vector<fs::path> debs;
  for (const auto& e : fs::directory_iterator(out))
    if (e.path().extension() == ".deb") debs.push_back(e.path());
  ASSERT_EQ(debs.size(), 1u) << built.output;
  const fs::path root = dir_ / "root";
  auto unpacked = run({"dpkg-deb", "-x", debs[0].string(), root.string()}, dir_);
  ASSERT_EQ(unpacked.status, 0) << unpacked.output;

  // The entry is where desktops look for it, and valid.
  const fs::path prefix = root / fs::path(c.installs_under).relative_path();
  const fs::path entry = prefix / "share/applications" / (KORVEL_IDENTIFIER ".desktop");
  ASSERT_TRUE(fs::is_regular_file(entry)) << entry;
  auto valid = run({"desktop-file-validate", entry.string()}, dir_);
  EXPECT_EQ(valid.status, 0) << valid.output;
  EXPECT_EQ(valid.output, "");
  const std::string text = read_text(entry);

  // The metainfo that software centres list the program by is valid, without a warning, and names
  // that entry, the two programs and this version.
  const fs::path metainfo = prefix / "share/metainfo" / (KORVEL_IDENTIFIER ".metainfo.xml");
  ASSERT_TRUE(fs::is_regular_file(metainfo)) << metainfo;
  // The file alone, then the installed tree, where a launchable that names no installed desktop
  // entry is a warning.
  for (const auto& check : {std::vector<std::string>{"appstreamcli", "validate", "--no-net", "--no-color", metainfo.string()},
                            std::vector<std::string>{"appstreamcli", "validate-tree", "--no-net", "--no-color", prefix.string()}}) {
    auto listed = run(check, dir_);
    EXPECT_EQ(listed.status, 0) << check[1] << ": " << listed.output;
    for (const char* mark : {"W:", "E:", "dir-no-metadata-found"})
      EXPECT_EQ(listed.output.find(mark), std::string::npos) << check[1] << ": " << listed.output;
  }
  const std::string meta = read_text(metainfo);
  for (const std::string& part :
       {std::string("<id>" KORVEL_IDENTIFIER "</id>"),
        std::string("<launchable type=\"desktop-id\">" KORVEL_IDENTIFIER ".desktop</launchable>"),
        std::string("<binary>korvel-desktop</binary>"), std::string("<binary>korvel-mcp</binary>"),
        std::string("<release version=\"" KORVEL_VERSION "\"")})
    EXPECT_NE(meta.find(part), std::string::npos) << part << " is not in\n" << meta;

  // Exec names the packaged program: an absolute path inside the package, no arguments but field codes.
  auto exec = entry_value(text, "Exec");
  ASSERT_TRUE(exec) << text;
  std::istringstream words(*exec);
  std::string program;
  words >> program;
  for (std::string w; words >> w;) EXPECT_TRUE(w.size() == 2 && w[0] == '%') << "an argument in Exec: " << *exec;
  ASSERT_TRUE(fs::path(program).is_absolute()) << *exec;
  EXPECT_EQ(fs::path(program).parent_path(), fs::path(c.installs_under) / "bin") << *exec;
  const fs::path packaged = root / fs::path(program).relative_path();
  ASSERT_TRUE(is_executable_file(packaged)) << *exec << " is not a program of the package";
  // Setup looks for the sidecar beside the program.
  EXPECT_TRUE(is_executable_file(packaged.parent_path() / "korvel-mcp"));

  // The icon is named by its theme name and the package puts it in the hicolor theme.
  auto icon = entry_value(text, "Icon");
  ASSERT_TRUE(icon) << text;
  ASSERT_FALSE(icon->empty());
  ASSERT_FALSE(fs::path(*icon).is_absolute()) << *icon;
  for (const char* size : {"32x32", "128x128", "256x256"}) {
    const fs::path p = prefix / "share/icons/hicolor" / size / "apps" / (*icon + ".png");
    EXPECT_TRUE(fs::is_regular_file(p)) << p;
  }

  // Started as the menu entry starts it, with a home of its own: the front end's script runs.
  if (skip_window_tests()) GTEST_SKIP() << "KORVEL_SKIP_WINDOW_TESTS is set";
  DesktopSession s(SessionOptions{packaged, {}});
  ASSERT_TRUE(s.ok()) << s.error();
  ASSERT_TRUE(s.error().empty()) << s.error();
  EXPECT_TRUE(s.wait_until("return Array.isArray(window.__korvelSeen);", 30)) << "the front end's script never ran";
}

INSTANTIATE_TEST_SUITE_P(
    Prefixes, PackageTest,
    ::testing::Values(PackageCase{"AsConfigured", nullptr, nullptr, "/usr"},
                      PackageCase{"TreeForOtherPrefix", "/opt/x", nullptr, "/usr"},
                      PackageCase{"PackagedUnderOtherPrefix", nullptr, "/opt/x", "/opt/x"}),
    [](const ::testing::TestParamInfo<PackageCase>& i) { return std::string(i.param.name); });

}  // namespace
