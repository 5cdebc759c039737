#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "communication/CurlShare.h"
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

// A stop request ends the pause before a retry, and no further attempt is made (a stop during a
// transfer is proven through the agent's own poll). Long limits: without the stop this takes minutes.
TEST_F(HttpConnectionTest, StopRequestEndsRetryPause) {
    http.setTimeout(300, 30);
    http.setRetry(1, 300);
    ASSERT_TRUE(fake.script("/hang", R"([{"drop":true},{"delay":900}])"));
    std::thread stopper([this] {
        for (int i = 0; i < 500 && fake.requests().empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // into the pause
        HttpConnection::stopTransfers(true);
    });
    std::string response;
    const int result = http.httpSendPost(fake.baseUrl() + "/hang", {}, "x", response);
    stopper.join();
    HttpConnection::stopTransfers(false);
    EXPECT_GT(result, 0);
    EXPECT_NE(result, CURLE_ABORTED_BY_CALLBACK);
    EXPECT_EQ(fake.requests().size(), 1u);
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

// With the process's share in place (as in the agent), a report that hangs holds up no poll.
TEST_F(HttpConnectionTest, HangingTransferHoldsUpNoOtherThread) {
    const velk::comm::CurlShare share;
    ASSERT_TRUE(fake.script("/slow", R"([{"delay":4,"body":"late"}])"));
    std::string late;
    std::thread slow([this, &late] {
        HttpConnection other;
        other.setTimeout(20, 5);
        other.setCaCertFile(fake.caFile());
        EXPECT_EQ(other.httpSendPost(fake.baseUrl() + "/slow", {}, "report", late), 0);
    });
    for (int i = 0; i < 500 && fake.requests().empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto start = std::chrono::steady_clock::now();
    std::string response;
    http.setTimeout(20, 5);
    EXPECT_EQ(http.httpSendPost(fake.baseUrl() + "/fast", {}, "poll", response), 0);
    const auto took = std::chrono::steady_clock::now() - start;
    slow.join();
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 2000);
    EXPECT_EQ(late, "late");
}

// Two retries: the third attempt still counts, a fourth is never made.
TEST_F(HttpConnectionTest, RetriesMakeExactlyTheConfiguredAttempts) {
    http.setRetry(2, 1);
    ASSERT_TRUE(fake.script("/r", R"([{"drop":true},{"drop":true},{"body":"third time"},{"drop":true},)"
                                  R"({"drop":true},{"drop":true},{"body":"too late"}])"));
    std::string response;
    EXPECT_EQ(http.httpSendPost(fake.baseUrl() + "/r", {}, "x", response), 0);
    EXPECT_EQ(response, "third time");
    EXPECT_GT(http.httpSendPost(fake.baseUrl() + "/r", {}, "x", response), 0);
    EXPECT_EQ(fake.requests().size(), 6u);
}

// Verification cannot be bypassed: an unknown CA, the system store alone, a certificate for
// another name, and an upper-case scheme all fail before any request is sent.
TEST(HttpConnectionTrust, UntrustedPeersGetNoRequest) {
    TestLog testLog;
    velk::test::initHttpOnce();
    FakeService fake;
    FakeService wrongName({"--san", "DNS:other.invalid"});
    ASSERT_TRUE(fake.running() && wrongName.running());

    struct Case {
        const char* name;
        std::string url;
        std::string caFile;
    };
    const std::string upper = "HTTPS://127.0.0.1:" + std::to_string(fake.port()) + "/x";
    const std::vector<Case> cases{
        {"other CA", fake.baseUrl() + "/x", wrongName.caFile()},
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
    std::string response;
    EXPECT_EQ(http.httpSendGet(fake.baseUrl() + "/direct", {}, "", response), 0);
    setenv("no_proxy", "*", 1);
    http.setProxy(dead);
    EXPECT_GT(http.httpSendGet(fake.baseUrl() + "/proxied", {}, "", response), 0);
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "no_proxy"}) {
        unsetenv(name);
    }
    EXPECT_EQ(fake.requests().size(), 1u);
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
        {"xupw=1&upw=2", "xupw=1&upw=****"},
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
    };
    for (const auto& c : proxies) {
        EXPECT_EQ(HttpConnection::maskProxy(c.in), c.out) << c.in;
    }
}
