// Every GStreamer element the programs create comes from a plugin whose
// Debian package the .deb depends on: a fresh install must be able to make
// a peer link without anyone installing plugins by hand.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {
namespace fs = std::filesystem;

// Names passed to gst_element_factory_make anywhere in the programs' sources.
std::set<std::string> createdInSources() {
  std::set<std::string> out;
  std::regex make(R"re(gst_element_factory_make\(\s*"([a-z0-9_-]+)")re");
  for (const char* dir : {"common", "host", "viewer", "relay"}) {
    for (const auto& e : fs::recursive_directory_iterator(fs::path(OMB_SOURCE_DIR) / dir)) {
      if (!e.is_regular_file()) continue;
      auto ext = e.path().extension();
      if (ext != ".cpp" && ext != ".h") continue;
      std::ifstream in(e.path());
      std::string text{std::istreambuf_iterator<char>(in), {}};
      for (std::sregex_iterator it(text.begin(), text.end(), make), end; it != end; ++it) out.insert((*it)[1]);
    }
  }
  return out;
}

// The Debian package of each installed path (one dpkg run for all).
std::map<std::string, std::string> packagesOf(const std::set<std::string>& paths) {
  std::string cmd = "dpkg -S";
  for (const auto& p : paths) cmd += " '" + p + "'";
  cmd += " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {};
  std::map<std::string, std::string> out;
  char buf[1024];
  while (std::fgets(buf, sizeof buf, p)) {
    // "pkg:arch: /path"
    std::string line(buf);
    auto sep = line.find(": ");
    if (sep == std::string::npos) continue;
    std::string path = line.substr(sep + 2);
    while (!path.empty() && (path.back() == '\n' || path.back() == ' ')) path.pop_back();
    out[path] = line.substr(0, line.find(':'));
  }
  ::pclose(p);
  return out;
}

TEST(Package, DependsCoversEveryGStreamerElement) {
  gst_init(nullptr, nullptr);
  std::set<std::string> elements = createdInSources();
  ASSERT_TRUE(elements.count("webrtcbin")) << "the scan found no peer connection";
  // What webrtcbin builds inside itself for ICE, DTLS, SRTP, SCTP and RTP.
  for (const char* inner : {"nicesrc", "nicesink", "dtlssrtpenc", "dtlssrtpdec", "srtpenc", "srtpdec", "sctpenc",
                            "sctpdec", "rtpbin", "rtpfunnel", "funnel", "queue"})
    elements.insert(inner);

  // The Depends field as CPack will write it.
  std::ifstream cfg(OMB_CPACK_CONFIG);
  std::string text{std::istreambuf_iterator<char>(cfg), {}};
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"re(set\(CPACK_DEBIAN_PACKAGE_DEPENDS "([^"]*)"\))re")))
      << "no Depends in " << OMB_CPACK_CONFIG;
  std::set<std::string> depends;
  std::istringstream in(m[1].str());
  for (std::string p; std::getline(in, p, ',');) {
    p.erase(0, p.find_first_not_of(' '));
    depends.insert(p.substr(0, p.find(' ')));  // no version
  }

  std::map<std::string, std::string> fileOf;
  for (const auto& name : elements) {
    GstElementFactory* f = gst_element_factory_find(name.c_str());
    ASSERT_NE(f, nullptr) << name << " is not installed here (scripts/install-deps.sh)";
    GstPlugin* plugin = gst_plugin_feature_get_plugin(GST_PLUGIN_FEATURE(f));
    ASSERT_NE(plugin, nullptr) << name;
    std::string file = gst_plugin_get_filename(plugin) ? gst_plugin_get_filename(plugin) : "";
    gst_object_unref(plugin);
    gst_object_unref(f);
    // /lib is a link to /usr/lib; dpkg knows the files by the latter.
    std::error_code ec;
    auto real = fs::canonical(file, ec);
    fileOf[name] = ec ? file : real.string();
  }
  std::set<std::string> files;
  for (const auto& [name, file] : fileOf) files.insert(file);
  auto owner = packagesOf(files);
  for (const auto& [name, file] : fileOf) {
    std::string pkg = owner[file];
    ASSERT_FALSE(pkg.empty()) << name << ": no package owns " << file;
    // The core library's own elements come with libgstreamer1.0-0, which
    // shlibdeps adds.
    if (pkg == "libgstreamer1.0-0") continue;
    EXPECT_TRUE(depends.count(pkg)) << name << " comes from " << pkg << ", missing from the package's Depends";
  }
}

}  // namespace
