// The web configuration's loader: every check of the file, and of the files it names, is made
// there, before anything is served.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "support/bcrypt_hash.h"
#include "web_config.h"

namespace {

// A self-signed certificate for 127.0.0.1 and its key; a key of another certificate.
const char kCertificate[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBfzCCASWgAwIBAgIUTQMPnSkTXof1KTN5OG1BP6YFHQowCgYIKoZIzj0EAwIw\n"
    "FDESMBAGA1UEAwwJMTI3LjAuMC4xMCAXDTI2MTIwODIzMTkxN1oYDzIxMjYxMTE0\n"
    "MjMxOTE3WjAUMRIwEAYDVQQDDAkxMjcuMC4wLjEwWTATBgcqhkjOPQIBBggqhkjO\n"
    "PQMBBwNCAARmuayEhIEzQiz7mVMmYZQ+Q7jEPqmc/zDwP72ULyO8alhoxVWwfZS/\n"
    "3kPkKmaJJ59odME2VhGYQvf1HW/vw3vgo1MwUTAdBgNVHQ4EFgQUAY0n9x5Kr3Uy\n"
    "fX6zXPDGqJ086agwHwYDVR0jBBgwFoAUAY0n9x5Kr3UyfX6zXPDGqJ086agwDwYD\n"
    "VR0TAQH/BAUwAwEB/zAKBggqhkjOPQQDAgNIADBFAiAxx5d7MYt3W0iiF5w7zf3E\n"
    "TtUW/itLq+hQ0GjWjF15GAIhAKeHEvjlBXCGSPpNY2pBrXY1dGk5Vp5bpybDL2jv\n"
    "ItLb\n"
    "-----END CERTIFICATE-----\n";
const char kKey[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgiNw6K/Zj0v7bn0i6\n"
    "PvtN4mlcyTUhDlD63wVEAg4R2LChRANCAARmuayEhIEzQiz7mVMmYZQ+Q7jEPqmc\n"
    "/zDwP72ULyO8alhoxVWwfZS/3kPkKmaJJ59odME2VhGYQvf1HW/vw3vg\n"
    "-----END PRIVATE KEY-----\n";
const char kOtherKey[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgXfNItSLYJ4Tzq+mN\n"
    "BsM8adeNnUYCwbGiVgxaVUl69pihRANCAASaiScT+jfwQ1cinadAHMqEVbqi7Aqe\n"
    "DeDoFbOD1S2LdioG/nOYbJ7vm2gPJcaIrL7iThFhJu2tr9IT5Tkyn4Mb\n"
    "-----END PRIVATE KEY-----\n";

struct config_case {
    const char* what;
    std::string yaml;
    const char* error;  // part of the message; nullptr: loaded
};

std::string hash_of(const char* password) { return bcrypt_hash(password, 4); }

TEST(WebConfigTest, EveryCheckIsTheLoaders) {
    std::string folder = "web-config-" + std::to_string(getpid());
    mkdir(folder.c_str(), 0755);
    std::ofstream(folder + "/server.crt") << kCertificate;
    std::ofstream(folder + "/server.key") << kKey;
    std::ofstream(folder + "/other.key") << kOtherKey;
    std::ofstream(folder + "/not-a-ca.crt") << "not a certificate\n";
    const std::string tls = "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n";
    const config_case cases[] = {
        {"TLS with a client CA, users",
         tls +
             "  client_ca_file: server.crt\n"
             "  client_auth_type: RequireAndVerifyClientCert\n"
             "basic_auth_users:\n  scraper: " +
             hash_of("pw") + "\n",
         nullptr},
        {"empty file", "", nullptr},
        {"not a mapping", "- a\n", "not a YAML mapping"},
        {"YAML syntax", "tls_server_config: [\n", "end of sequence"},
        {"unknown key", "http_server_config:\n  http2: false\n",
         "http_server_config is not supported"},
        {"unknown TLS key", tls + "  cipher_suites: [x]\n", "cipher_suites is not supported"},
        {"no key", "tls_server_config:\n  cert_file: server.crt\n", "cert_file and key_file"},
        {"unknown client_auth_type", tls + "  client_auth_type: Sometimes\n",
         "not a client_auth_type"},
        {"any certificate without a CA", tls + "  client_auth_type: RequireAnyClientCert\n",
         "RequireAnyClientCert needs client_ca_file"},
        {"verified certificate without a CA", tls + "  client_auth_type: VerifyClientCertIfGiven\n",
         "VerifyClientCertIfGiven needs client_ca_file"},
        {"certificate missing",
         "tls_server_config:\n  cert_file: gone.crt\n  key_file: server.key\n",
         "cannot read the certificate"},
        {"key of another certificate",
         "tls_server_config:\n  cert_file: server.crt\n  key_file: other.key\n",
         "not a PEM certificate and its key"},
        {"CA that is no certificate",
         tls + "  client_ca_file: not-a-ca.crt\n"
               "  client_auth_type: RequireAndVerifyClientCert\n",
         "holds no PEM certificate"},
        {"unknown version", tls + "  min_version: TLS14\n", "not a TLS version"},
        {"versions out of order", tls + "  min_version: TLS13\n  max_version: TLS12\n",
         "max_version TLS12 is below min_version TLS13"},
        {"hash not bcrypt", "basic_auth_users:\n  a: plain-text\n", "not bcrypt"},
        {"user with a colon", "basic_auth_users:\n  'a:b': " + hash_of("pw") + "\n", "has a colon"},
    };
    for (const config_case& test : cases) {
        std::ofstream(folder + "/web.yml") << test.yaml;
        web_config config;
        std::string error;
        bool loaded = load_web_config(folder + "/web.yml", &config, &error);
        if (test.error == nullptr) {
            EXPECT_TRUE(loaded) << test.what << ": " << error;
        } else {
            EXPECT_FALSE(loaded) << test.what;
            EXPECT_NE(error.find(test.error), std::string::npos) << test.what << ": " << error;
        }
    }
    web_config config;
    std::string error;
    std::ofstream(folder + "/web.yml") << cases[0].yaml;
    ASSERT_TRUE(load_web_config(folder + "/web.yml", &config, &error)) << error;
    ASSERT_TRUE(config.tls);
    EXPECT_EQ(config.tls->cert_file, folder + "/server.crt");  // from the file's folder
    EXPECT_EQ(config.tls->cert_pem, kCertificate);
    EXPECT_EQ(config.tls->client_ca_pem, kCertificate);
    EXPECT_EQ(config.basic_auth_users.count("scraper"), 1u);
    std::system(("rm -rf " + folder).c_str());
}

}  // namespace
