// The mailbox through a real Mosquitto broker on loopback: addresses, order and once-only
// delivery, refusals with their codes, hostile payloads, and a broker that restarts mid-stream.
#include <gtest/gtest.h>
#include <mosquitto.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "MailboxMqttEnvelope.h"
#include "MailboxMqttUrl.h"
#include "MosquittoBroker.h"
#include "MqttNode.h"

namespace {

using drovo_test::MosquittoBroker;

class MailboxMqttTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        broker = new MosquittoBroker();
        ASSERT_TRUE(broker->Start()) << broker->Log();
    }
    static void TearDownTestSuite() {
        delete broker;
        broker = nullptr;
    }
    // Every test uses a site of its own, so no test hears another's messages.
    static std::string Url(const char* user = "kit") {
        static int sites = 0;
        return broker->Url(user, "site" + std::to_string(++sites));
    }
    static MosquittoBroker* broker;
};
MosquittoBroker* MailboxMqttTest::broker = nullptr;

std::string Numbered(int i) {
    return "n" + std::to_string(i);
}

// The numbers of the deliveries, in delivery order.
std::vector<int> Numbers(Inbox& inbox) {
    std::vector<int> numbers;
    for (const Delivery& d : inbox.Snapshot())
        numbers.push_back(std::stoi(d.data.substr(1)));
    return numbers;
}

TEST(MailboxMqttUrl, AcceptsTheDocumentedFormsAndRefusesTheRest) {
    struct Case {
        const char* url;
        const char* user;
        const char* password;
        const char* host;
        int port;
        const char* site;
        bool tls;
    };
    const Case cases[] = {
        {"mqtt://u:p@127.0.0.1:1884/lab", "u", "p", "127.0.0.1", 1884, "lab", false},
        {"mqtt://broker/lab", "", "", "broker", 1883, "lab", false},
        {"mqtts://broker/lab/room1", "", "", "broker", 8883, "lab/room1", true},
        {"mqtt://a%40b:p%3Aq%2F@[::1]:99/s", "a@b", "p:q/", "::1", 99, "s", false},
        {"mqtt://user@h:1/s", "user", "", "h", 1, "s", false},
    };
    const char* invalid[] = {
        "http://h:1/s",
        "mqtt://h:1",       // no site
        "mqtt://h:1/",      // empty site
        "mqtt://h:1/a//b",  // empty level
        "mqtt://h:1/a/",
        "mqtt://h:1/a/+",  // wildcards
        "mqtt://h:1/#",
        "mqtt://:1/s",  // no host
        "mqtt://h:/s",      "mqtt://h:0/s",  "mqtt://h:65536/s", "mqtt://h:12x/s",
        "mqtt://:p@h/s",     // no user
        "mqtt://u:%zz@h/s",  // broken escape
        "mqtt://u:%00@h/s",  // NUL in the password
        "mqtt://u:%4@h/s",  "mqtt://[::1/s", "mqtt://[::1]x/s",
    };
    for (const char* text : invalid) {
        mailbox_mqtt::BrokerUrl url;
        EXPECT_FALSE(mailbox_mqtt::ParseBrokerUrl(text, url)) << text;
    }
    for (const Case& c : cases) {
        mailbox_mqtt::BrokerUrl url;
        ASSERT_TRUE(mailbox_mqtt::ParseBrokerUrl(c.url, url)) << c.url;
        EXPECT_EQ(url.user, c.user) << c.url;
        EXPECT_EQ(url.password, c.password) << c.url;
        EXPECT_EQ(url.host, c.host) << c.url;
        EXPECT_EQ(url.port, c.port) << c.url;
        EXPECT_EQ(url.site, c.site) << c.url;
        EXPECT_EQ(url.tls, c.tls) << c.url;
    }
}

// A valid envelope of a message for "ABCD" with data "hi", from sender 1..16, sequence seq.
std::vector<uint8_t> Envelope(uint64_t sequence) {
    const uint8_t message[] = {'A', 'B', 'C', 'D', 2, 0, 7, 0, 'h', 'i'};
    uint8_t sender[16];
    for (int i = 0; i < 16; ++i)
        sender[i] = static_cast<uint8_t>(i + 1);
    std::vector<uint8_t> out;
    mailbox_mqtt::EncodeEnvelope(sender, sequence, message, sizeof message, out);
    return out;
}

TEST(MailboxMqttEnvelope, DecodesWhatItEncodesAndRefusesEveryBrokenField) {
    std::vector<uint8_t> good = Envelope(0x0102030405060708ull);
    mailbox_mqtt::Envelope decoded;
    ASSERT_TRUE(mailbox_mqtt::DecodeEnvelope(good.data(), good.size(), decoded));
    EXPECT_EQ(decoded.sequence, 0x0102030405060708ull);
    EXPECT_EQ(decoded.sender[15], 16);
    EXPECT_EQ(decoded.messageLength, 10);
    EXPECT_EQ(decoded.address, MailboxAddress::FromName("ABCD"));

    struct Case {
        const char* what;
        size_t index;  // byte to change; SIZE_MAX: change the length instead
        int value;     // new byte, or the length difference
    };
    const Case cases[] = {
        {"magic", 0, 'X'},
        {"version", 2, 2},
        {"flags", 3, 1},
        {"data length longer", 32, 3},
        {"data length shorter", 32, 1},
        {"trailing byte", SIZE_MAX, 1},
        {"cut data", SIZE_MAX, -1},
        {"no message header", SIZE_MAX, -10},
        {"empty", SIZE_MAX, -38},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bad = good;
        if (c.index == SIZE_MAX)
            bad.resize(bad.size() + c.value, 0);
        else
            bad[c.index] = static_cast<uint8_t>(c.value);
        EXPECT_FALSE(mailbox_mqtt::DecodeEnvelope(bad.data(), bad.size(), decoded)) << c.what;
    }
    std::vector<uint8_t> zero = Envelope(0);
    EXPECT_FALSE(mailbox_mqtt::DecodeEnvelope(zero.data(), zero.size(), decoded)) << "sequence 0";

    uint32_t address;
    const std::string prefix = "lab/mailbox/";
    ASSERT_TRUE(mailbox_mqtt::ParseAddressTopic("lab/mailbox/41424344", prefix, address));
    EXPECT_EQ(address, MailboxAddress::FromName("ABCD"));
    EXPECT_EQ(mailbox_mqtt::AddressTopic(prefix, address), "lab/mailbox/41424344");
    for (const char* topic :
         {"lab/mailbox/4142434", "lab/mailbox/414243440", "lab/mailbox/4142434G",
          "lab/mailbox/4142434A", "lab/mailbo/41424344"})
        EXPECT_FALSE(mailbox_mqtt::ParseAddressTopic(topic, prefix, address)) << topic;
}

TEST_F(MailboxMqttTest, RefusalsCarryTheirCodeAndText) {
    uint16_t closedPort = MosquittoBroker::FreePort();  // nothing listens there
    std::string wrong = "not-the-password";
    struct Case {
        const char* what;
        uint16_t protocol;
        std::string url;
        uint16_t port;
        int32_t code;
    };
    const Case cases[] = {
        {"bad protocol level", 3, Url(), 0, MAILBOX_MQTT_BAD_PROTOCOL},
        {"not a URL", 0, "127.0.0.1:1883", 0, MAILBOX_MQTT_BAD_URL},
        {"a port beside the URL", 0, Url(), 1883, MAILBOX_MQTT_BAD_URL},
        {"wrong password", 0, broker->Url("kit", "s", &wrong), 0, MAILBOX_MQTT_AUTH_REFUSED},
        {"wrong password, MQTT 3.1.1", 4, broker->Url("kit", "s", &wrong), 0,
         MAILBOX_MQTT_AUTH_REFUSED},
        {"unknown user", 0, Url("nobody"), 0, MAILBOX_MQTT_AUTH_REFUSED},
        {"user without access to the site", 0, Url("stranger"), 0, MAILBOX_MQTT_ACCESS_DENIED},
        {"user without access, MQTT 3.1.1", 4, Url("stranger"), 0, MAILBOX_MQTT_ACCESS_DENIED},
        {"no broker there", 0,
         "mqtt://kit:kit-secret@127.0.0.1:" + std::to_string(closedPort) + "/s", 0,
         MAILBOX_MQTT_CONNECT_FAILED},
    };
    for (const Case& c : cases) {
        MailboxMqtt transport;
        transport.Initialize(c.protocol);
        bool initialised = transport.GetLastError() == MAILBOX_MQTT_OK;
        EXPECT_FALSE(initialised && transport.SubscribeToRemote(c.url.c_str(), c.port)) << c.what;
        EXPECT_EQ(transport.GetLastError(), c.code) << c.what;
        EXPECT_FALSE(transport.IsSubscribedToRemote()) << c.what;
        EXPECT_STRNE(GetMailboxMqttErrorText(c.code), "unknown error code") << c.what;
    }
    MailboxMqtt linked;
    EXPECT_FALSE(linked.SubscribeToRemote(Url().c_str(), 0));
    EXPECT_EQ(linked.GetLastError(), MAILBOX_MQTT_NOT_INITIALISED);
    linked.Initialize(0);
    ASSERT_TRUE(linked.SubscribeToRemote(Url().c_str(), 0));
    EXPECT_FALSE(linked.SubscribeToRemote(Url().c_str(), 0));
    EXPECT_EQ(linked.GetLastError(), MAILBOX_MQTT_ALREADY_SUBSCRIBED);
    EXPECT_STREQ(GetMailboxMqttErrorName(MAILBOX_MQTT_NOT_CONNECTED), "MAILBOX_MQTT_NOT_CONNECTED");
}

class MailboxMqttProtocolTest : public MailboxMqttTest,
                                public ::testing::WithParamInterface<uint16_t> {};

TEST_P(MailboxMqttProtocolTest, EverySubscribedProcessGetsEachMessageOnceInOrder) {
    const std::string url = Url();
    MqttNode a(url, GetParam()), b(url, GetParam()), c(url, GetParam());
    ASSERT_TRUE(a.linked && b.linked && c.linked);
    Inbox atA, atB, atC;
    ASSERT_TRUE(a.Register("AAAA", atA));
    ASSERT_TRUE(b.Register("BBBB", atB));
    ASSERT_TRUE(c.Register("BBBB", atC));  // the same address in a second process

    constexpr int kMessages = 300;
    std::thread fromB([&] {
        for (int i = 0; i < kMessages; ++i) {
            std::string text = Numbered(i);
            b.mailbox.PostMessage("AAAA", text.data(), static_cast<uint16_t>(text.size()), 9);
        }
    });
    for (int i = 0; i < kMessages; ++i) {
        std::string text = Numbered(i);
        ASSERT_TRUE(a.mailbox.SendMessage("BBBB", text.data(), static_cast<uint16_t>(text.size()),
                                          static_cast<uint16_t>(i)));
    }
    fromB.join();
    std::vector<int> expected;
    for (int i = 0; i < kMessages; ++i)
        expected.push_back(i);
    for (Inbox* inbox : {&atA, &atB, &atC})
        ASSERT_TRUE(PollUntil([&] { return inbox->Count() >= kMessages; }));
    // A last message through each path, after which nothing more may come.
    ASSERT_TRUE(a.mailbox.SendMessage("BBBB", "n-1", 3, 0));
    ASSERT_TRUE(PollUntil([&] { return atB.Count() > kMessages && atC.Count() > kMessages; }));
    expected.push_back(-1);
    EXPECT_EQ(Numbers(atB), expected);
    EXPECT_EQ(Numbers(atC), expected);
    expected.pop_back();
    EXPECT_EQ(Numbers(atA), expected);
    Delivery first = atB.Snapshot()[1];
    EXPECT_EQ(first.address, "BBBB");
    EXPECT_EQ(first.type, 1);
    EXPECT_EQ(atA.Snapshot()[0].type, 9);
    EXPECT_EQ(a.transport->GetDuplicateCount() + b.transport->GetDuplicateCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Mqtt311And5, MailboxMqttProtocolTest, ::testing::Values(4, 5));

// A plain MQTT client of the test broker, for payloads no transport would send.
struct RawClient {
    mosquitto* handle;
    explicit RawClient(uint16_t port) {
        mosquitto_lib_init();
        handle = mosquitto_new(nullptr, true, nullptr);
        mosquitto_username_pw_set(handle, "kit", "kit-secret");
        EXPECT_EQ(mosquitto_connect(handle, "127.0.0.1", port, 10), MOSQ_ERR_SUCCESS);
        mosquitto_loop_start(handle);
    }
    ~RawClient() {
        mosquitto_disconnect(handle);
        mosquitto_loop_stop(handle, false);
        mosquitto_destroy(handle);
    }
    void Publish(const std::string& topic, const std::vector<uint8_t>& payload) {
        EXPECT_EQ(mosquitto_publish(handle, nullptr, topic.c_str(),
                                    static_cast<int>(payload.size()), payload.data(), 1, false),
                  MOSQ_ERR_SUCCESS);
    }
};

TEST_F(MailboxMqttTest, MalformedPayloadsAndReplaysAreDroppedAndCounted) {
    const std::string url = Url();
    const std::string site = url.substr(url.rfind('/') + 1);
    MqttNode node(url);
    ASSERT_TRUE(node.linked);
    Inbox inbox;
    ASSERT_TRUE(node.Register("ABCD", inbox));
    RawClient raw(broker->Port());
    const std::string topic = site + "/mailbox/41424344";

    std::vector<uint8_t> valid = Envelope(5);
    std::vector<uint8_t> otherAddress = valid;
    otherAddress[28] = 'Z';  // the message names another address than its topic
    std::vector<uint8_t> longer = valid;
    longer[32] = 200;
    std::vector<std::vector<uint8_t>> malformed = {
        {},
        {'D'},
        {'D', 'M', 1, 0},
        std::vector<uint8_t>(100, 0xff),
        otherAddress,
        longer,
        std::vector<uint8_t>(valid.begin(), valid.end() - 1)};
    for (const auto& payload : malformed)
        raw.Publish(topic, payload);
    raw.Publish(site + "/mailbox/not-hex!", valid);
    // Beyond the packet size the transport announces, so the broker never sends it on.
    raw.Publish(topic, std::vector<uint8_t>(200000, 'D'));
    raw.Publish(topic, valid);
    raw.Publish(topic, valid);        // a redelivery
    raw.Publish(topic, Envelope(4));  // older than what came
    raw.Publish(topic, Envelope(6));
    ASSERT_TRUE(PollUntil([&] { return inbox.Count() >= 2; }));
    ASSERT_TRUE(PollUntil([&] {
        return node.transport->GetMalformedCount() >= malformed.size() &&
               node.transport->GetDuplicateCount() >= 2;
    }));
    EXPECT_EQ(inbox.Count(), 2u);
    EXPECT_EQ(inbox.Snapshot()[0].data, "hi");
    EXPECT_EQ(inbox.Snapshot()[0].type, 7);
    // The subscription is to the address topic only, so "not-hex!" never arrives, and the
    // oversized payload stayed at the broker.
    EXPECT_EQ(node.transport->GetMalformedCount(), malformed.size());
    EXPECT_EQ(node.transport->GetDuplicateCount(), 2u);
}

TEST_F(MailboxMqttTest, MessagesWhileTheBrokerIsDownFailClearlyAndNeverGoLater) {
    MosquittoBroker own;
    ASSERT_TRUE(own.Start()) << own.Log();
    const std::string url = own.Url("kit", "lab");
    MqttNode a(url), b(url);
    ASSERT_TRUE(a.linked && b.linked);
    Inbox inbox, unused;
    ASSERT_TRUE(a.Register("AAAA", unused));
    ASSERT_TRUE(b.Register("BBBB", inbox));

    own.Stop();
    ASSERT_TRUE(PollUntil([&] { return !a.transport->IsConnected(); }));
    EXPECT_TRUE(a.mailbox.IsRemoteConnected());  // still linked, reconnecting
    EXPECT_FALSE(a.mailbox.SendMessage("BBBB", "n0", 2, 0));
    EXPECT_EQ(a.transport->GetLastError(), MAILBOX_MQTT_NOT_CONNECTED);

    ASSERT_TRUE(own.Start()) << own.Log();
    ASSERT_TRUE(PollUntil([&] { return b.transport->IsAddressSubscribed("BBBB"); },
                          std::chrono::seconds(30)));
    ASSERT_TRUE(PollUntil([&] { return a.transport->IsConnected(); }, std::chrono::seconds(30)));
    ASSERT_TRUE(a.mailbox.SendMessage("BBBB", "n1", 2, 0));
    ASSERT_TRUE(PollUntil([&] { return inbox.Count() >= 1; }));
    EXPECT_EQ(Numbers(inbox), std::vector<int>{1});
    EXPECT_GE(a.transport->GetConnectCount(), 2u);
}

TEST_F(MailboxMqttTest, RelinkingKeepsRegisteredAddressesAndStartsAFreshSequence) {
    const std::string url = Url();
    MqttNode a(url), b(url);
    ASSERT_TRUE(a.linked && b.linked);
    Inbox inbox;
    ASSERT_TRUE(b.Register("BBBB", inbox));
    ASSERT_TRUE(a.mailbox.SendMessage("BBBB", "n0", 2, 0));
    ASSERT_TRUE(PollUntil([&] { return inbox.Count() == 1; }));

    for (MqttNode* node : {&a, &b}) {
        ASSERT_TRUE(node->transport->UnsubscribeFromRemote());
        EXPECT_FALSE(node->transport->UnsubscribeFromRemote());
        ASSERT_TRUE(node->transport->SubscribeToRemote(url.c_str(), 0));
    }
    // The mailbox sent its addresses again; the sender's numbers start again under a new name.
    ASSERT_TRUE(PollUntil([&] { return b.transport->IsAddressSubscribed("BBBB"); }));
    ASSERT_TRUE(a.mailbox.SendMessage("BBBB", "n1", 2, 0));
    ASSERT_TRUE(PollUntil([&] { return inbox.Count() == 2; }));
    EXPECT_EQ(Numbers(inbox), (std::vector<int>{0, 1}));
    EXPECT_EQ(b.transport->GetDuplicateCount(), 0u);
}

// Whether the broker holds a session for the client id: connects with it, without a clean
// session, and reads the CONNACK's flag (the connection's own session ends with it under 5).
bool BrokerHoldsSession(uint16_t port, const std::string& clientId, int protocol) {
    mosquitto* handle = mosquitto_new(clientId.c_str(), false, nullptr);
    mosquitto_int_option(handle, MOSQ_OPT_PROTOCOL_VERSION, protocol);
    mosquitto_username_pw_set(handle, "kit", "kit-secret");
    std::atomic<int> present{-1};
    mosquitto_user_data_set(handle, &present);
    mosquitto_connect_with_flags_callback_set(handle, [](mosquitto*, void* flag, int, int flags) {
        static_cast<std::atomic<int>*>(flag)->store(flags & 1);
    });
    EXPECT_EQ(mosquitto_connect(handle, "127.0.0.1", port, 10), MOSQ_ERR_SUCCESS);
    for (int i = 0; i < 100 && present < 0; ++i)
        mosquitto_loop(handle, 50, 1);
    mosquitto_disconnect(handle);
    mosquitto_loop(handle, 50, 1);
    mosquitto_destroy(handle);
    EXPECT_GE(present.load(), 0) << "no CONNACK";
    return present == 1;
}

TEST_F(MailboxMqttTest, ACleanStopEndsTheSessionAtTheBroker) {
    MosquittoBroker own;
    ASSERT_TRUE(own.Start()) << own.Log();
    // The check sees a session that is there: a 3.1.1 client that leaves without a clean
    // session leaves one.
    EXPECT_FALSE(BrokerHoldsSession(own.Port(), "control", MQTT_PROTOCOL_V311));
    EXPECT_TRUE(BrokerHoldsSession(own.Port(), "control", MQTT_PROTOCOL_V311));
    for (int protocol : {MQTT_PROTOCOL_V311, MQTT_PROTOCOL_V5}) {
        SCOPED_TRACE(protocol);
        std::string clientId;
        {
            MqttNode node(own.Url("kit", "lab"), static_cast<uint16_t>(protocol));
            ASSERT_TRUE(node.linked);
            Inbox inbox;
            ASSERT_TRUE(node.Register("BBBB", inbox));
            // The broker's log names each client as it connects.
            std::string log = own.Log();
            size_t at = log.rfind(" as drovo-mb-");
            ASSERT_NE(at, std::string::npos) << log;
            clientId = log.substr(at + 4, 9 + 32);
        }  // the mailbox shuts the transport down
        EXPECT_FALSE(BrokerHoldsSession(own.Port(), clientId, protocol)) << clientId;
    }
}

TEST_F(MailboxMqttTest, TlsLinksWithTheSitesCaAndRefusesAnUntrustedBroker) {
    MosquittoBroker own;
    own.EnableTls();
    ASSERT_TRUE(own.Start()) << own.Log();
    // Through TLS and plain listeners alike, one network.
    MqttNode plain(own.Url("kit", "lab"));
    MailboxMqtt* secure = new MailboxMqtt;
    secure->Initialize(0);
    secure->SetTlsCaFile(own.CaFile().c_str());
    ASSERT_TRUE(secure->SubscribeToRemote(own.TlsUrl("kit", "lab").c_str(), 0))
        << GetMailboxMqttErrorText(secure->GetLastError());
    Mailbox mailbox;
    mailbox.AssignRemoteTransport(secure);
    Inbox inbox;
    ASSERT_TRUE(mailbox.Register("TLS1", Inbox::Callback, &inbox));
    ASSERT_TRUE(PollUntil([&] { return secure->IsAddressSubscribed("TLS1"); }));
    ASSERT_TRUE(plain.mailbox.SendMessage("TLS1", "n7", 2, 0));
    ASSERT_TRUE(PollUntil([&] { return inbox.Count() == 1; }));
    EXPECT_EQ(Numbers(inbox), std::vector<int>{7});

    // The system's CAs do not know the test CA.
    MailboxMqtt untrusting;
    untrusting.Initialize(0);
    EXPECT_FALSE(untrusting.SubscribeToRemote(own.TlsUrl("kit", "lab").c_str(), 0));
    EXPECT_EQ(untrusting.GetLastError(), MAILBOX_MQTT_TLS_FAILED);
}

TEST_F(MailboxMqttTest, BrokerRestartMidStreamLosesAndDuplicatesNothingAccepted) {
    MosquittoBroker own;
    ASSERT_TRUE(own.Start()) << own.Log();
    for (uint16_t protocol : {4, 5}) {
        SCOPED_TRACE(protocol);
        const std::string url = own.Url("kit", "restart" + std::to_string(protocol));
        MqttNode a(url, protocol), b(url, protocol);
        ASSERT_TRUE(a.linked && b.linked);
        Inbox inbox;
        ASSERT_TRUE(b.Register("BBBB", inbox));

        // Every attempt carries a number of its own; the accepted ones must each arrive once,
        // in order, and no refused one ever.
        constexpr int kAccepted = 1500;
        std::vector<int> accepted;
        std::set<int32_t> refusals;
        std::thread sender([&] {
            for (int i = 0; static_cast<int>(accepted.size()) < kAccepted && i < 1000000; ++i) {
                std::string text = Numbered(i);
                if (a.mailbox.SendMessage("BBBB", text.data(), static_cast<uint16_t>(text.size()),
                                          0))
                    accepted.push_back(i);
                else
                    refusals.insert(a.transport->GetLastError());
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        });
        // Twice: the second restart finds the sessions the reconnects made.
        for (size_t before : {300, 900}) {
            ASSERT_TRUE(
                PollUntil([&] { return inbox.Count() >= before; }, std::chrono::seconds(30)));
            ASSERT_TRUE(own.Restart()) << own.Log();
        }
        sender.join();
        if (!PollUntil([&] { return inbox.Count() >= accepted.size(); },
                       std::chrono::seconds(60))) {
            std::vector<int> got = Numbers(inbox);
            std::set<int> missing(accepted.begin(), accepted.end());
            for (int n : got)
                missing.erase(n);
            FAIL() << got.size() << " of " << accepted.size() << " arrived; first missing "
                   << (missing.empty() ? -1 : *missing.begin()) << ", " << missing.size()
                   << " missing; connects " << a.transport->GetConnectCount() << "/"
                   << b.transport->GetConnectCount() << ", duplicates "
                   << b.transport->GetDuplicateCount() << "\n"
                   << own.Log();
        }
        // One more, so a late duplicate of the stream would have come before it.
        ASSERT_TRUE(PollUntil([&] { return a.mailbox.SendMessage("BBBB", "n-1", 3, 0); }));
        ASSERT_TRUE(PollUntil([&] { return inbox.Count() > accepted.size(); }));
        accepted.push_back(-1);
        EXPECT_EQ(Numbers(inbox), accepted);
        EXPECT_GE(a.transport->GetConnectCount(), 3u);
        EXPECT_GE(b.transport->GetConnectCount(), 3u);
        for (int32_t code : refusals)
            EXPECT_TRUE(code == MAILBOX_MQTT_NOT_CONNECTED || code == MAILBOX_MQTT_BACKLOG_FULL)
                << code;
    }
}

}  // namespace
