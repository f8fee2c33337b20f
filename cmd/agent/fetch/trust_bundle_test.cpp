#include "agent/fetch/trust_bundle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace agent {
namespace {

constexpr const char* kPem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";

// Every kind of thing SSL_CERT_FILE may name, as the daemon (root) reads it.
TEST(ReadTrustBundle, ReadsWhatOnlyRootMayReadAndNamesEveryOtherOutcome) {
  TempDir dir;
  const std::string private_dir = dir / "private";
  ASSERT_EQ(::mkdir(private_dir.c_str(), 0700), 0);
  const std::string hidden = WriteFile(private_dir + "/ca.pem", kPem, 0600);
  const std::string empty = WriteFile(dir / "empty.pem", "", 0644);
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::string huge = WriteFile(dir / "huge.pem", "", 0644);
  ASSERT_EQ(::truncate(huge.c_str(), kMaxTrustBundleBytes + 1), 0);
  const std::string largest = WriteFile(dir / "largest.pem", kPem, 0644);
  ASSERT_EQ(::truncate(largest.c_str(), kMaxTrustBundleBytes), 0);
  const std::string junk = WriteFile(dir / "junk.pem", "-----BEGIN PRIVATE KEY-----\nMIIB\n-----END CERTIFICATE-----\n");
  const std::string trusted = WriteFile(dir / "trusted.pem", "# a comment\r\n-----BEGIN TRUSTED CERTIFICATE-----\r\nMIIB\r\n");
  struct Case {
    const char* what;
    std::string path;
    std::string bundle;  // when `error` is empty
    std::string error;
  };
  const Case cases[] = {
      {"a 0600 file in a 0700 directory", hidden, kPem, ""},
      {"a trusted certificate, lines ending in CR LF", trusted, ReadFile(trusted), ""},
      {"as large as libcurl takes", largest, std::string(kPem) + std::string(kMaxTrustBundleBytes - std::strlen(kPem), '\0'), ""},
      {"an empty file", empty, "", empty + " holds no PEM certificate"},
      {"no certificate block", junk, "", junk + " holds no PEM certificate"},
      {"missing", dir / "missing.pem", "", "open " + (dir / "missing.pem") + ": no such file or directory"},
      {"below a file", hidden + "/x", "", "open " + hidden + "/x: not a directory"},
      {"a directory", private_dir, "", "read " + private_dir + ": is a directory"},
      {"a FIFO with no writer", fifo, "", fifo + " is not a regular file"},
      {"larger than libcurl takes", huge, "", huge + " holds more than 8000000 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto bundle = ReadTrustBundle(c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(bundle) << bundle.error().text;
      EXPECT_TRUE(*bundle == c.bundle);
    } else {
      ASSERT_FALSE(bundle);
      EXPECT_EQ(bundle.error().text, c.error);
    }
  }
}

TEST(TrustBundleFromEnvironment, OnlyANonEmptyVariableNamesABundle) {
  TempDir dir;
  const std::string file = WriteFile(dir / "ca.pem", kPem);
  ScopedEnv no_dir({{"SSL_CERT_DIR", nullptr}});
  for (const char* unset : {static_cast<const char*>(nullptr), ""}) {
    ScopedEnv env({{"SSL_CERT_FILE", unset}});
    auto bundle = TrustBundleFromEnvironment();
    ASSERT_TRUE(bundle) << bundle.error().text;
    EXPECT_FALSE(*bundle);
  }
  {
    ScopedEnv env({{"SSL_CERT_FILE", file.c_str()}});
    auto bundle = TrustBundleFromEnvironment();
    ASSERT_TRUE(bundle) << bundle.error().text;
    ASSERT_TRUE(*bundle);
    EXPECT_EQ(**bundle, kPem);
  }
  const std::string missing = dir / "missing.pem";
  ScopedEnv env({{"SSL_CERT_FILE", missing.c_str()}});
  auto bundle = TrustBundleFromEnvironment();
  ASSERT_FALSE(bundle);
  EXPECT_EQ(bundle.error().text, "SSL_CERT_FILE: open " + missing + ": no such file or directory");
}

// SSL_CERT_DIR's certificates, read by root, follow the bundle they join: SSL_CERT_FILE's, or the
// system's when that is unset, as libcurl would have trusted both.
TEST(TrustBundleFromEnvironment, ATrustDirectorysCertificatesFollowTheBundle) {
  TempDir dir;
  const std::string system = WriteFile(dir / "system.crt", "-----BEGIN CERTIFICATE-----\nSYSTEM\n-----END CERTIFICATE-----");
  const std::string file = WriteFile(dir / "ca.pem", kPem);
  const std::string certs = dir / "certs";
  ASSERT_EQ(::mkdir(certs.c_str(), 0700), 0);
  const std::string second = "-----BEGIN CERTIFICATE-----\nSECOND\n-----END CERTIFICATE-----\n";
  WriteFile(certs + "/ffffffff.1", second, 0600);
  WriteFile(certs + "/0123abcd.0", kPem, 0600);
  WriteFile(certs + "/0123abcd.r0", "a revocation list: not looked up as a certificate", 0600);
  WriteFile(certs + "/README", "not a certificate's name", 0600);
  const std::string junk_dir = dir / "junk";
  ASSERT_EQ(::mkdir(junk_dir.c_str(), 0700), 0);
  const std::string junk = WriteFile(junk_dir + "/0123abcd.0", "junk", 0600);
  const std::string empty_dir = dir / "empty";
  ASSERT_EQ(::mkdir(empty_dir.c_str(), 0700), 0);
  const std::string from_dir = std::string(kPem) + second;
  struct Case {
    const char* what;
    const char* ca_file;
    std::string ca_dir;
    std::string system_bundle;
    std::optional<std::string> bundle;  // when `error` is empty
    std::string error;
  };
  const Case cases[] = {
      {"the directory after the system's bundle", nullptr, certs, system,
       ReadFile(system) + "\n" + from_dir, ""},
      {"the directory after SSL_CERT_FILE's bundle", file.c_str(), certs, system, std::string(kPem) + from_dir, ""},
      {"only the list's first directory", nullptr, certs + ":" + junk_dir, system, ReadFile(system) + "\n" + from_dir,
       ""},
      {"no system bundle", nullptr, certs, dir / "missing.crt", from_dir, ""},
      {"an empty directory", file.c_str(), empty_dir, system, std::string(kPem), ""},
      {"a directory that is not there", file.c_str(), dir / "missing", system, std::string(kPem), ""},
      {"an empty SSL_CERT_DIR", nullptr, "", system, std::nullopt, ""},
      {"a certificate's name holding none", nullptr, junk_dir, system, std::nullopt,
       "SSL_CERT_DIR: " + junk + " holds no PEM certificate"},
      {"a file in the directory's place", nullptr, file, system, std::nullopt,
       "SSL_CERT_DIR: open " + file + ": not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv env({{"SSL_CERT_FILE", c.ca_file}, {"SSL_CERT_DIR", c.ca_dir.c_str()}});
    auto bundle = TrustBundleFromEnvironment(c.system_bundle);
    if (!c.error.empty()) {
      ASSERT_FALSE(bundle);
      EXPECT_EQ(bundle.error().text, c.error);
      continue;
    }
    ASSERT_TRUE(bundle) << bundle.error().text;
    EXPECT_EQ(*bundle, c.bundle);
  }
}

}  // namespace
}  // namespace agent
