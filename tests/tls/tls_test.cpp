// TLS end to end: the relay's own TLS listener and the viewer's WebSocket
// dial, with certificates from a CA made here (the system store never
// counts), a pinned certificate and a certificate swapped under a running
// relay.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <thread>

#include "common/tls.h"
#include "host/core/agent.h"
#include "relay/server.h"
#include "tests/host_core/fakes.h"
#include "tests/support/eventually.h"
#include "tests/support/relay_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "viewer/session/ws_conn.h"

namespace omb {
namespace {

using namespace std::chrono_literals;
using test::TestCA;
using test::TestCert;

// Compared as a whole string, so the order of the keys counts too.
constexpr const char* kWelcome = R"({"role":"viewer","t":"relay.welcome"})";

// A relay on 127.0.0.1:0 serving TLS from files in its own folder.
class TlsRelay {
 public:
  // The files must be on disk before load() reads them. If loading fails, `server_` stays null and
  // port() answers 0, which a test can check before it dials.
  explicit TlsRelay(const TestCert& cert) {
    install(cert);
    auto ctx = tls::ServerContext::load(dir_ / "cert.pem", dir_ / "key.pem");
    EXPECT_TRUE(ctx) << (ctx ? "" : ctx.error().message);
    if (!ctx) return;
    ctx_ = *ctx;
    relay::ServerOptions opts;
    opts.threads = 1;
    opts.tls = ctx_;
    server_ = std::make_unique<relay::SignalServer>(std::move(opts));
    auto err = server_->listen("127.0.0.1:0");
    EXPECT_FALSE(err) << (err ? err->message : "");
    server_->start();
  }
  // Only replaces the files. A relay that is already running goes on with the certificate it
  // loaded until context().reload() is called.
  void install(const TestCert& cert) {
    test::writeFile(dir_ / "cert.pem", cert.certPem);
    test::writeFile(dir_ / "key.pem", cert.keyPem);
  }
  std::uint16_t port() const { return server_ ? server_->port() : 0; }
  std::size_t hostCount() const { return server_ ? server_->hostCount() : 0; }
  tls::ServerContext& context() { return *ctx_; }
  std::string path(const std::string& name) const { return dir_ / name; }

 private:
  // Members are destroyed in reverse order, so the server goes first, then this reference to the
  // context, and the folder with the files last.
  test::TempDir dir_;
  std::shared_ptr<tls::ServerContext> ctx_;
  std::unique_ptr<relay::SignalServer> server_;
};

// Dials wss://<host>:<port>/ws/viewer; error text, or empty once the relay's
// welcome came through the TLS stream.
std::string dialViewer(const std::string& host, std::uint16_t port, const tls::ClientSettings& s,
                       const std::string& scheme = "wss") {
  viewer::WsConn c;
  auto err = c.dial(scheme + "://" + host + ":" + std::to_string(port) + "/ws/viewer", 5000ms, s);
  if (!err.empty()) return err;
  viewer::WsMessage m;
  // The welcome is read as well, so that an empty result proves data came through the stream and
  // not just that the dial returned.
  if (auto e = c.read(m); !e.empty()) return "read: " + e;
  if (m.data != kWelcome) return "unexpected: " + m.data;
  return {};
}

// Turns plain hex into the fingerprint style: "00ab" becomes "00:AB". The loop takes two digits
// per step, so the input needs an even number of them.
std::string withColons(std::string hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    if (i) out += ':';
    out += static_cast<char>(std::toupper(hex[i]));
    out += static_cast<char>(std::toupper(hex[i + 1]));
  }
  return out;
}

// Each case starts its own relay with the served certificate and compares the complete error text
// of one dial. A matching pin stands in for both the chain and the host name check: `own` is
// issued to relay.internal by no CA, yet its pinned cases connect to localhost. A pin also binds
// when the chain is good, as the mismatch case shows.
TEST(Tls, ViewerChecksTheRelayCertificate) {
  TestCA ca, otherCA("Other CA");
  test::TempDir dir;
  test::writeFile(dir / "ca.pem", ca.pem());
  test::writeFile(dir / "other.pem", otherCA.pem());
  const std::string caFile = dir / "ca.pem";
  // Both names are needed, because the first two cases dial the same relay by name and by address.
  const TestCert good = ca.issue({"localhost", "127.0.0.1"});
  const TestCert own = test::selfSigned({"relay.internal"});
  // Never served; only its digest is used, as a well-formed pin that matches no relay here.
  const TestCert stranger = test::selfSigned({"localhost"});

  struct Case {
    const char* name;
    TestCert served;
    std::string host;
    tls::ClientSettings settings;
    std::string wantError;  // empty: the dial and the first message succeed
  };
  // Settings are the CA file, then the pin. The validity pairs are in seconds, 86400 being one
  // day, so the expired certificate ended a day ago and the one not yet valid starts tomorrow.
  const std::vector<Case> cases = {
      {"good", good, "localhost", {caFile, ""}, ""},
      {"good by address", good, "127.0.0.1", {caFile, ""}, ""},
      {"wrong host name", ca.issue({"other.example"}), "localhost", {caFile, ""},
       "TLS: certificate verify failed: hostname mismatch"},
      {"expired", ca.issue({"localhost"}, {-2 * 86400, -86400}), "localhost", {caFile, ""},
       "TLS: certificate verify failed: certificate has expired"},
      {"not yet valid", ca.issue({"localhost"}, {86400, 2 * 86400}), "localhost", {caFile, ""},
       "TLS: certificate verify failed: certificate is not yet valid"},
      {"unknown CA", good, "localhost", {dir / "other.pem", ""},
       "TLS: certificate verify failed: unable to get local issuer certificate"},
      {"self-signed unpinned", own, "localhost", {caFile, ""},
       "TLS: certificate verify failed: self-signed certificate"},
      {"pinned self-signed", own, "localhost", {caFile, test::pemDigestHex(own.certPem)}, ""},
      {"pin as fingerprint", own, "localhost", {caFile, withColons(test::pemDigestHex(own.certPem))}, ""},
      {"pin mismatch on a trusted certificate", good, "localhost", {caFile, test::pemDigestHex(stranger.certPem)},
       "TLS: certificate pin mismatch: server certificate SHA-256 is " + test::pemDigestHex(good.certPem)},
      {"malformed pin", good, "localhost", {caFile, "abc"},
       "bad certificate pin (want 64 hex digits of the SHA-256): abc"},
      {"missing CA file", good, "localhost", {dir / "nope.pem", ""}, "CA file " + (dir / "nope.pem") + ": no such file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsRelay relay(c.served);
    // Port 0 means the relay did not come up; going on would only add a misleading dial error.
    ASSERT_NE(relay.port(), 0);
    EXPECT_EQ(dialViewer(c.host, relay.port(), c.settings), c.wantError);
  }
}

// Walks one session through the relay with both ends on TLS: the host registers, the viewer joins
// by the host's id, both are told, and then a binary frame goes from host to viewer.
TEST(Tls, RelayPairsAndForwardsOverTls) {
  TestCA ca;
  test::TempDir dir;
  test::writeFile(dir / "ca.pem", ca.pem());
  TlsRelay relay(ca.issue({"localhost"}));
  const tls::ClientSettings s{dir / "ca.pem", ""};
  const std::string base = "wss://localhost:" + std::to_string(relay.port());
  // Folds the message kind, or the read error, into the returned text, so one comparison checks
  // kind and content together.
  auto next = [](viewer::WsConn& c) {
    viewer::WsMessage m;
    auto err = c.read(m);
    return err.empty() ? (m.text ? "text " : "binary ") + m.data : "error " + err;
  };
  viewer::WsConn host, view;
  // The host has to be registered, and its welcome read, before the viewer asks for the id; a join
  // sent earlier could find no such host.
  ASSERT_EQ(host.dial(base + "/ws/agent?id=abcdEFGH23&v=1.2.3&name=PC-1&sid=1", 5000ms, s), "");
  EXPECT_EQ(next(host), R"(text {"code":"abcdEFGH23","t":"relay.welcome"})");
  ASSERT_EQ(view.dial(base + "/ws/viewer", 5000ms, s), "");
  EXPECT_EQ(next(view), std::string("text ") + kWelcome);
  const std::string join = R"({"t":"join","id":"abcdEFGH23"})";
  ASSERT_EQ(view.write(true, asBytes(join), 5000ms), "");
  EXPECT_EQ(next(view), R"(text {"id":"abcdEFGH23","name":"PC-1","t":"join.ok","version":"1.2.3"})");
  // Each next() takes exactly one message, so these lines also fix the order in which the host is
  // told things.
  EXPECT_EQ(next(host), R"(text {"binary":true,"t":"session.start","viewer_ip":"127.0.0.1"})");
  EXPECT_TRUE(next(host).starts_with(R"(text {"direct_only":true,)"));
  // A frame larger than one TLS record crosses intact.
  std::string frame(100000, '\0');
  // Since 7 and 256 share no factor, the pattern runs through all 256 byte values before it
  // repeats. A TLS record holds at most 16384 bytes of data, so 100000 bytes need at least seven,
  // and a lost or swapped piece would show.
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = char(i * 7);
  ASSERT_EQ(host.write(false, asBytes(frame), 5000ms), "");
  EXPECT_EQ(next(view), "binary " + frame);
}

// The same certificate rules seen from the host's agent, which gets its CA file and pin from the
// config. Failing cases check the text that connectOnce() returns; the others check that the relay
// really counts the host.
TEST(Tls, HostRegistersOverWssOnlyWithAGoodCertificate) {
  TestCA ca;
  test::TempDir dir;
  test::writeFile(dir / "ca.pem", ca.pem());
  const TestCert good = ca.issue({"localhost"});
  const TestCert own = test::selfSigned({"relay.internal"});
  struct Case {
    const char* name;
    TestCert served;
    std::string pin;
    std::string want;  // empty: registers with the relay
  };
  for (const Case& c : std::vector<Case>{
           {"good", good, "", ""},
           {"pinned own certificate", own, test::pemDigestHex(own.certPem), ""},
           {"expired", ca.issue({"localhost"}, {-2 * 86400, -86400}), "",
            "TLS: certificate verify failed: certificate has expired"},
           {"wrong host name", ca.issue({"other.example"}), "", "TLS: certificate verify failed: hostname mismatch"},
           {"pin mismatch", good, test::pemDigestHex(own.certPem),
            "TLS: certificate pin mismatch: server certificate SHA-256 is " + test::pemDigestHex(good.certPem)},
       }) {
    SCOPED_TRACE(c.name);
    TlsRelay relay(c.served);
    host::test::FakePlatform fp;
    test::FakeClock clock;
    host::Config cfg;
    cfg.deviceID = "abcdEFGH23";
    cfg.server = "https://localhost:" + std::to_string(relay.port());
    cfg.tlsCAFile = dir / "ca.pem";
    cfg.tlsPin = c.pin;
    host::Agent agent(cfg, "/nonexistent/config.json", fp.session->ident, fp.plat, clock);
    // A refused certificate makes connectOnce() return by itself, so it can run on the test's own
    // thread.
    if (!c.want.empty()) {
      EXPECT_EQ(agent.connectOnce(), c.want);
      // The agent must have given up before it registered, not after.
      EXPECT_EQ(relay.hostCount(), 0u);
      continue;
    }
    // A good connection lasts until shutdown(), so it runs on a second thread while this one
    // watches both ends.
    std::thread conn([&] { agent.connectOnce(); });
    // The relay and the agent note the registration each on their own side, so both are polled
    // until they agree.
    EXPECT_TRUE(test::eventually([&] { return relay.hostCount() == 1 && agent.status().online; }));
    // Has to come before join(), which would otherwise wait for a connection that nobody ends.
    agent.shutdown();
    conn.join();
  }
}

// Covers both mismatched pairs, a TLS client on a plain listener and a plain client on a TLS
// listener. Neither may end with a welcome.
TEST(Tls, NeverFallsBackToClearText) {
  // wss:// to a plain listener fails in TLS; ws:// to the TLS one never
  // gets a welcome.
  relay::ServerOptions opts;
  opts.threads = 1;
  relay::SignalServer plain(std::move(opts));
  ASSERT_FALSE(plain.listen("127.0.0.1:0"));
  plain.start();
  auto err = dialViewer("localhost", plain.port(), {});
  EXPECT_TRUE(err.starts_with("TLS: ")) << err;
  // The same listener answers a plain dial, which shows that the failure above came from TLS and
  // not from a relay that was down.
  EXPECT_EQ(dialViewer("localhost", plain.port(), {}, "ws"), "");

  TestCA ca;
  TlsRelay relay(ca.issue({"localhost"}));
  // Only some error is required here; its wording is left open.
  EXPECT_NE(dialViewer("localhost", relay.port(), {}, "ws"), "");
}

// Both certificates carry the same host name, so the pins are what tells which one the relay
// serves. New files alone change nothing; the switch happens at reload().
TEST(Tls, ReloadServesTheNewCertificateToNewConnections) {
  const TestCert first = test::selfSigned({"localhost"});
  const TestCert second = test::selfSigned({"localhost"});
  const tls::ClientSettings pinFirst{"", test::pemDigestHex(first.certPem)};
  const tls::ClientSettings pinSecond{"", test::pemDigestHex(second.certPem)};
  TlsRelay relay(first);
  ASSERT_EQ(dialViewer("localhost", relay.port(), pinFirst), "");

  relay.install(second);
  EXPECT_EQ(dialViewer("localhost", relay.port(), pinFirst), "") << "no reload yet";
  // reload() answers an error, or nothing on success, hence ASSERT_FALSE.
  ASSERT_FALSE(relay.context().reload());
  EXPECT_EQ(dialViewer("localhost", relay.port(), pinSecond), "");
  // The old pin must fail now, or the relay could still be handing out the first certificate.
  EXPECT_NE(dialViewer("localhost", relay.port(), pinFirst), "");

  // A broken renewal keeps the certificate in use.
  test::writeFile(relay.path("key.pem"), first.keyPem);
  // The folder now holds the second certificate with the first key. reload() compares the two and
  // refuses the pair, and the dial below still meets the second certificate.
  auto err = relay.context().reload();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "key " + relay.path("key.pem") + " does not match certificate " + relay.path("cert.pem"));
  EXPECT_EQ(dialViewer("localhost", relay.port(), pinSecond), "");
}

// The relay program re-reads its files on SIGHUP, as a renewal tool asks.
TEST(Tls, RelayProgramReloadsItsCertificateOnHangup) {
  // The steps of the reload test above, but against the relay as a separate process, where the
  // signal is the only way to ask for a reload and the output the only sign that it happened.
  const TestCert first = test::selfSigned({"localhost"});
  const TestCert second = test::selfSigned({"localhost"});
  const tls::ClientSettings pinFirst{"", test::pemDigestHex(first.certPem)};
  const tls::ClientSettings pinSecond{"", test::pemDigestHex(second.certPem)};
  test::TempDir dir;
  test::writeFile(dir / "cert.pem", first.certPem);
  test::writeFile(dir / "key.pem", first.keyPem);
  test::RelayProgram relay({.exe = OMB_RELAY_PROGRAM},
                           {"-tls-cert", dir / "cert.pem", "-tls-key", dir / "key.pem"});
  ASSERT_TRUE(relay.ok()) << relay.error();
  EXPECT_TRUE(test::eventually([&] { return relay.output().find("TLS 已启用：证书 " + dir / "cert.pem") != std::string::npos; }))
      << relay.output();
  ASSERT_EQ(dialViewer("localhost", relay.port(), pinFirst), "");

  test::writeFile(dir / "cert.pem", second.certPem);
  test::writeFile(dir / "key.pem", second.keyPem);
  ::kill(relay.pid(), SIGHUP);
  // The signal is handled at some later moment. Dialing before this line appears could still meet
  // the first certificate.
  ASSERT_TRUE(test::eventually([&] { return relay.output().find("TLS 证书已重新加载") != std::string::npos; }))
      << relay.output();
  EXPECT_EQ(dialViewer("localhost", relay.port(), pinSecond), "");

  // A broken renewal is logged and the certificate in use stays.
  test::writeFile(dir / "key.pem", first.keyPem);
  ::kill(relay.pid(), SIGHUP);
  // This wait gives the last dial its meaning: without it the dial would pass even if the signal
  // had not been handled yet.
  ASSERT_TRUE(test::eventually([&] { return relay.output().find("继续使用原证书") != std::string::npos; }))
      << relay.output();
  EXPECT_EQ(dialViewer("localhost", relay.port(), pinSecond), "");
}

// Checks the texts load() gives for a missing file and for a key of another certificate. `a` and
// `b` are each valid pairs, so a.pem with b.key fails only because they do not belong together.
TEST(Tls, ServerContextLoadErrors) {
  test::TempDir dir;
  const TestCert a = test::selfSigned({"localhost"}), b = test::selfSigned({"localhost"});
  test::writeFile(dir / "a.pem", a.certPem);
  test::writeFile(dir / "a.key", a.keyPem);
  test::writeFile(dir / "b.key", b.keyPem);
  test::writeFile(dir / "junk.pem", "not a certificate\n");
  struct Case {
    std::string cert, key, want;
  };
  for (const Case& c : std::vector<Case>{
           {dir / "a.pem", dir / "a.key", ""},
           {dir / "none.pem", dir / "a.key", "certificate " + (dir / "none.pem") + ": no such file"},
           {dir / "a.pem", dir / "none.key", "key " + (dir / "none.key") + ": no such file"},
           {dir / "a.pem", dir / "b.key",
            "key " + (dir / "b.key") + " does not match certificate " + (dir / "a.pem")},
       }) {
    auto r = tls::ServerContext::load(c.cert, c.key);
    // An empty `want` stands for a successful load.
    EXPECT_EQ(r ? "" : r.error().message, c.want);
  }
  // Kept apart from the table, which compares whole texts; here only the start is fixed.
  auto junk = tls::ServerContext::load(dir / "junk.pem", dir / "a.key");
  ASSERT_FALSE(junk);
  EXPECT_TRUE(junk.error().message.starts_with("certificate " + (dir / "junk.pem") + ": ")) << junk.error().message;
}

// A pin is 64 hex digits, either plain or with a colon between every two. The refused forms have
// 62 digits, 66 digits, a non-hex pair, one lone colon, a trailing colon, or nothing at all.
TEST(Tls, PinForms) {
  const std::string hex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  struct Case {
    std::string text;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{
           {hex, true},
           {withColons(hex), true},
           {hex.substr(2), false},
           {hex + "00", false},
           {"zz" + hex.substr(2), false},
           {hex.substr(0, 2) + ":" + hex.substr(2), false},
           {withColons(hex) + ":", false},
           {"", false},
       }) {
    auto d = tls::parsePin(c.text);
    EXPECT_EQ(d.has_value(), c.ok) << c.text;
    if (d) {
      // Both accepted spellings must give the same digest, printed back in lower case without
      // colons.
      EXPECT_EQ(tls::hexDigest(*d), hex);
    }
  }
}

}  // namespace
}  // namespace omb
