#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "communication/HttpConnection.h"
#include "support/FakeService.h"
#include "support/TestLog.h"

using velk::comm::HttpConnection;
using velk::test::FakeService;
using velk::test::TestLog;

namespace {

class HttpConnectionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        velk::test::initHttpOnce();
        ASSERT_TRUE(fake.running());
        http.setTimeout(2, 1);
        http.setRetry(0, 1);
        http.setCaCertFile(fake.caFile());
    }

    TestLog testLog;
    FakeService fake;
    HttpConnection http;
};

}  // namespace

TEST_F(HttpConnectionTest, GetJoinsParametersUnencodedAndOmitsQuestionMarkWhenEmpty) {
    std::string response;
    EXPECT_EQ(http.httpSendGet(fake.baseUrl() + "/bare", {"X-Ignored: 1"}, "", response), 0);
    EXPECT_EQ(http.httpSendGetParams(fake.baseUrl() + "/params", {}, {"a=1", "b=x&y", "c=+%=~"}, response),
              0);
    EXPECT_EQ(http.httpSendGetParams(fake.baseUrl() + "/none", {}, {}, response), 0);

    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/bare");
    EXPECT_TRUE(requests[0].headerValues("X-Ignored").empty());  // a GET sends no custom headers
    EXPECT_EQ(requests[1].path, "/params?a=1&b=x&y&c=+%=~");
    EXPECT_EQ(requests[2].path, "/none");
}

// A stop request ends a transfer that never gets an answer and the pause before a retry; no
// further attempt is made. Long limits: without the stop each case would take minutes.
TEST_F(HttpConnectionTest, StopRequestEndsTransferAndRetryPause) {
    http.setTimeout(300, 30);
    http.setRetry(1, 300);
    for (const auto& [script, inTransfer] :
         {std::pair{R"([{"delay":900}])", true}, std::pair{R"([{"drop":true},{"delay":900}])", false}}) {
        const size_t before = fake.requests().size();
        ASSERT_TRUE(fake.script("/hang", script));
        std::thread stopper([this, before] {
            for (int i = 0; i < 500 && fake.requests().size() == before; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(300));  // into the wait or the pause
            HttpConnection::stopTransfers(true);
        });
        std::string response;
        const int result = http.httpSendPost(fake.baseUrl() + "/hang", {}, "x", response);
        stopper.join();
        HttpConnection::stopTransfers(false);
        EXPECT_GT(result, 0) << script;
        EXPECT_EQ(result == CURLE_ABORTED_BY_CALLBACK, inTransfer) << script;
        EXPECT_EQ(fake.requests().size(), before + 1) << script;
    }
}

// A peer that hangs up must neither pass for success nor end the process; a slow one times out.
TEST_F(HttpConnectionTest, DroppedOrSlowAnswerFailsWithoutKillingTheProcess) {
    ASSERT_TRUE(
        fake.script("/drop", R"([{"drop":true},{"drop_before_body":true},{"delay":3,"body":"late"}])"));
    std::string response = "stale";
    EXPECT_GT(http.httpSendPost(fake.baseUrl() + "/drop", {}, "small", response), 0);
    EXPECT_EQ(response, "");
    const std::string big(4 * 1024 * 1024, 'b');  // still being sent when the peer closes
    EXPECT_GT(http.httpSendPost(fake.baseUrl() + "/drop", {}, big, response), 0);
    http.setTimeout(1, 1);
    EXPECT_EQ(http.httpSendPost(fake.baseUrl() + "/drop", {}, "x", response), CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(fake.requests().size(), 3u);
}

TEST_F(HttpConnectionTest, RetrySucceedsOnTheWireAfterFailedAttempts) {
    http.setRetry(3, 1);
    ASSERT_TRUE(fake.script("/r", R"([{"drop":true},{"drop":true},{"body":"third time"}])"));
    std::string response;
    EXPECT_EQ(http.httpSendPost(fake.baseUrl() + "/r", {}, "x", response), 0);
    EXPECT_EQ(response, "third time");
    EXPECT_EQ(fake.requests().size(), 3u);
}

// Verification cannot be bypassed: an unknown CA, the system store alone, a certificate for
// another name, and an upper-case scheme all fail before any request is sent.
TEST(HttpConnectionTrust, UntrustedPeersGetNoRequest) {
    TestLog testLog;
    velk::test::initHttpOnce();
    FakeService fake;
    FakeService wrongName({"--san", "DNS:other.invalid"});
    ASSERT_TRUE(fake.running() && wrongName.running());
    const std::string otherCa = FakeService::makeCa(fake.dir(), "other");
    ASSERT_FALSE(otherCa.empty());

    struct Case {
        const char* name;
        std::string url;
        std::string caFile;
    };
    const std::string upper = "HTTPS://127.0.0.1:" + std::to_string(fake.port()) + "/x";
    const std::vector<Case> cases{
        {"other CA", fake.baseUrl() + "/x", otherCa},
        {"system store", fake.baseUrl() + "/x", ""},
        {"upper-case scheme", upper, ""},
        {"wrong host name", wrongName.baseUrl() + "/x", wrongName.caFile()},
        {"missing CA file", fake.baseUrl() + "/x", fake.dir() + "/absent.pem"},
    };
    for (const auto& c : cases) {
        HttpConnection http;
        http.setTimeout(2, 1);
        http.setCaCertFile(c.caFile);
        std::string response;
        EXPECT_GT(http.httpSendPost(c.url, {}, "secret order", response), 0) << c.name;
        EXPECT_GT(http.httpSendGet(c.url, {}, "unm=a&upw=b", response), 0) << c.name;
    }
    EXPECT_TRUE(fake.requests().empty());
    EXPECT_TRUE(wrongName.requests().empty());
    EXPECT_GT(fake.tlsErrors(), 0);

    // The same service is reachable once its CA is named.
    HttpConnection trusting;
    trusting.setTimeout(2, 1);
    trusting.setCaCertFile(fake.caFile());
    std::string response;
    EXPECT_EQ(trusting.httpSendPost(upper, {}, "x", response), 0);
    EXPECT_EQ(fake.requests().size(), 1u);
}

// The agent reads no environment: proxy variables neither add a proxy nor bypass the configured one.
TEST_F(HttpConnectionTest, ProxyComesFromTheSettingNeverFromTheEnvironment) {
    const std::string dead = "http://127.0.0.1:" + std::to_string(velk::test::unusedPort());
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy"}) {
        setenv(name, dead.c_str(), 1);
    }
    setenv("no_proxy", "*", 1);
    std::string response;
    const int direct = http.httpSendGet(fake.baseUrl() + "/direct", {}, "", response);
    unsetenv("no_proxy");
    EXPECT_EQ(http.httpSendGet(fake.baseUrl() + "/direct", {}, "", response), 0);
    setenv("no_proxy", "*", 1);
    http.setProxy(dead);
    EXPECT_GT(http.httpSendGet(fake.baseUrl() + "/proxied", {}, "", response), 0);
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "no_proxy"}) {
        unsetenv(name);
    }
    EXPECT_EQ(direct, 0);
    EXPECT_EQ(fake.requests().size(), 2u);
}

TEST(HttpConnectionMask, PasswordParameterIsMasked) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases{
        {"unm=dev&upw=s3cret", "unm=dev&upw=****"},
        {"upw=a&b=c", "upw=****"},  // an unencoded password may hold '&'
        {"upw=", "upw=****"},
        {"unm=upw=x", "unm=upw=x"},
        {"xupw=1&y=2", "xupw=1&y=2"},
        {"xupw=1&upw=2", "xupw=1&upw=****"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HttpConnection::maskSecrets(c.in), c.out) << c.in;
    }
    const std::vector<Case> proxies{
        {"http://user:pw@proxy:3128", "http://user:****@proxy:3128"},
        {"http://user:p@ss:w@proxy:3128/", "http://user:****@proxy:3128/"},
        {"user:pw@proxy", "user:****@proxy"},
        {"http://user@proxy:3128", "http://user@proxy:3128"},
        {"http://proxy:3128/a@b", "http://proxy:3128/a@b"},
        {"", ""},
    };
    for (const auto& c : proxies) {
        EXPECT_EQ(HttpConnection::maskProxy(c.in), c.out) << c.in;
    }
}
