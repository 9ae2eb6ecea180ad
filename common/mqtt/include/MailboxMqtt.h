// The transport that links mailbox brokers of many processes, on one machine or many, through an
// MQTT broker. Every process that links its mailbox to the same broker and site forms one mailbox
// network: a message for an address that is not registered in the sending process goes to the
// MQTT broker, which hands it to every process where a client of that address is registered.
//
// Topics: SITE/mailbox/XXXXXXXX carries the messages for one mailbox address, XXXXXXXX being the
// address's four bytes in lower-case hexadecimal; a process subscribes to the topics of its own
// registered addresses. SITE/mailbox/probe/CLIENT is the connection's own access probe. Every
// message goes with QoS 1 in an envelope (MailboxMqttEnvelope.h): the sender's random 16-byte
// identifier (new at every SubscribeToRemote), a sequence number per sender and address, then the
// serialised mailbox message, so a receiver keeps each sender's order and drops the broker's
// redeliveries: each message is delivered once to each subscribed process. A process never receives
// its own messages back.
//
// Connection: SubscribeToRemote connects, checks with a probe message that the user may publish
// and subscribe under the site, and returns; from then on the client library's thread keeps the
// connection, reconnecting by itself (after 1 s, then up to every 4 s) and subscribing again
// after a broker restart. The session is persistent while the transport is linked (MQTT 5: kept
// by the broker for 5 minutes after a lost connection; MQTT 3.1.1: until the broker's
// persistent_client_expiration; either is ended at a clean Unsubscribe/Shutdown while the broker
// is reachable), so what is published to a process
// while it reconnects waits at the broker for it. A message handed to Send while the connection is
// down is refused with MAILBOX_MQTT_NOT_CONNECTED and never sent later: it goes once or fails.
//
// Protocol: MQTT 5 by default; MQTT 3.1.1 when Initialize is given 4 (for brokers that lack 5).
//
// Locks: stateLock guards the client handle, the connection state and the address list, and is
// held across every call into the client library that sends (publish, subscribe), never across
// stopping the library's thread. dedupeLock guards the receive-side sequence table. The library's
// thread hands received messages to the mailbox broker holding neither.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "MailboxMqttErrorCodes.h"
#include "MailboxTransport.h"

#define DROVO_MAILBOX_MQTT_API __attribute__((visibility("default")))

struct mosquitto;
struct mosquitto_message;
namespace mailbox_mqtt {
struct BrokerUrl;
}

class DROVO_MAILBOX_MQTT_API MailboxMqtt : public MailboxTransport {
  public:
    // Messages published but not yet acknowledged by the broker beyond which Send refuses
    // (MAILBOX_MQTT_BACKLOG_FULL), so a fast sender cannot grow the queue without bound.
    static constexpr uint64_t kMaxUnacknowledged = 10000;
    // Sender/address pairs whose last sequence number a receiver remembers; the least recently
    // heard pair is forgotten first.
    static constexpr size_t kMaxSequenceEntries = 65536;

    MailboxMqtt();
    // Shuts down first when still initialised.
    ~MailboxMqtt() override;

    // protocol: the MQTT protocol level, 0 for the default (5), 4 for MQTT 3.1.1 or 5 for MQTT 5.
    // Any other value leaves the transport uninitialised with MAILBOX_MQTT_BAD_PROTOCOL. Does
    // nothing when already initialised.
    void Initialize(uint16_t protocol) override;
    // Disconnects cleanly (if linked), stops the client library's thread and waits for it; after
    // it returns nothing reports into the mailbox broker. Initialize may follow.
    void Shutdown() override;
    // Publishes one serialised mailbox message to its address's topic. Never waits for the
    // broker. Returns 1 when the client library took it (it then reaches the broker once, also
    // across a reconnect); 0, with a line and the last error, when not linked, when the connection
    // is down (MAILBOX_MQTT_NOT_CONNECTED), when kMaxUnacknowledged messages wait for the broker
    // (MAILBOX_MQTT_BACKLOG_FULL), or when the bytes are no mailbox message.
    uint64_t Send(const uint8_t* bytes, uint64_t length) override;
    // Connects to url, mqtt://[USER:PASSWORD@]HOST[:PORT]/SITE or mqtts://... (TLS; the CA file
    // of SetTlsCaFile, else the system's CAs), where PORT defaults to 1883 (8883 for mqtts), USER
    // and PASSWORD may be percent-encoded and SITE is one or more topic levels without wildcards.
    // port must be 0 (the URL carries it). Blocks until the broker accepted the connection and the
    // access probe came back, at most the connect time (5 s) beyond the TCP connect. False, with
    // the last error, when not initialised, already linked, or any step fails.
    bool SubscribeToRemote(const char* url, uint16_t port) override;
    // Disconnects cleanly and forgets the broker; false when not linked.
    bool UnsubscribeFromRemote() override;
    // Always MAILBOX_ADDRESS_STATUS_UNKNOWN: a broker tells no one who subscribes.
    MailboxAddressStatus GetRemoteAddressStatus(const char* name) override;
    // True from a successful SubscribeToRemote until UnsubscribeFromRemote or Shutdown, also
    // while the connection is being re-established (then Send fails with a clear code).
    bool IsSubscribedToRemote() override;
    // Subscribes to the topics of new addresses and unsubscribes from those that went; the list
    // is kept and subscribed again after every reconnect.
    void OnLocalAddressesChanged(const uint32_t* addresses, uint64_t count) override;
    // Messages the broker refused after Send had taken them (an MQTT 5 broker answering that
    // the user may not publish there).
    uint64_t GetDroppedMessageCount() override;

    // The CA certificate file that verifies an mqtts:// broker; null or empty: the system's
    // CAs. Takes effect at the next SubscribeToRemote.
    void SetTlsCaFile(const char* path);
    // The code of the last failure of this transport (MailboxMqttErrorCodes.h): of the last
    // call that failed, or of a refusal the broker reported later (a subscription refused, a
    // reconnect refused). MAILBOX_MQTT_OK before any failure. Any thread may read it.
    int32_t GetLastError() const { return lastError.load(); }
    // True while the connection to the broker is up and Send takes messages. After a
    // reconnect that is once the messages that were in flight have been resent and acknowledged,
    // so no new message overtakes them.
    bool IsConnected() const { return connected.load(); }
    // Payloads on the mailbox topics that were no valid envelope (or whose address did not
    // match their topic), dropped unread.
    uint64_t GetMalformedCount() const { return malformedCount.load(); }
    // Redelivered messages dropped because their sender's sequence number was already seen.
    uint64_t GetDuplicateCount() const { return duplicateCount.load(); }
    // True once the broker has acknowledged the subscription to the topic of this registered
    // address on the current connection: from then on the address receives what other processes
    // send to it. A process's own messages sent after its Register reach the broker after that
    // subscription, so a peer that hears from it may already send to it.
    bool IsAddressSubscribed(const char* name) const;
    // Connections the broker accepted, the first included.
    uint64_t GetConnectCount() const { return connectCount.load(); }

  private:
    friend struct MailboxMqttCallbacks;

    struct SequenceKey {
        uint8_t sender[16];
        uint32_t address;
        bool operator==(const SequenceKey& other) const;
    };
    struct SequenceKeyHash {
        size_t operator()(const SequenceKey& key) const;
    };
    struct SequenceEntry {
        uint64_t lastSequence;
        std::list<SequenceKey>::iterator age;  // position in sequenceAge
    };

    bool Fail(int32_t code);
    std::string AddressTopic(uint32_t address) const;
    // Called on the client library's thread.
    void HandleConnect(int reasonCode);
    void HandleDisconnect(int reason);
    void HandleTlsFailure();
    void HandleMessage(const mosquitto_message* message);
    void HandlePublished(int reasonCode);
    void HandleSubscribed(int messageId, int count, const int* granted);
    // True when the sequence number is new for its sender and address (and records it).
    bool AcceptSequence(const uint8_t sender[16], uint32_t address, uint64_t sequence);
    // Subscribes to the topic of one address, or of every local address; stateLock held.
    void SubscribeLocked(uint32_t address);
    void SubscribeAllLocked();
    // Takes the handle out under stateLock, then disconnects and stops the thread outside it.
    void Disconnect();
    // A client handle for broker with the protocol, window, credentials and TLS of this
    // transport; null, with failure set, when a step fails.
    mosquitto* MakeClient(const mailbox_mqtt::BrokerUrl& broker, const char* clientId,
                          bool cleanSession, const std::string& caFile, void* context,
                          int32_t& failure) const;
    // Ends a 3.1.1 session at the broker by connecting once with a clean session; blocks up to
    // two seconds beyond the TCP connect.
    void EndSession(const std::string& url, const std::string& clientId,
                    const std::string& caFile) const;

    std::atomic<bool> isInitialized;
    int protocolVersion;  // 4 or 5; set by Initialize
    std::string tlsCaFile;

    mutable std::mutex stateLock;
    std::condition_variable stateChanged;          // with stateLock: connection or probe news
    mosquitto* client;                             // guarded by stateLock
    std::string brokerUrl;                         // guarded by stateLock: while linked
    std::string clientName;                        // guarded by stateLock: while linked
    std::string mailboxPrefix;                     // guarded by stateLock: "SITE/mailbox/"
    std::string probeTopic;                        // guarded by stateLock
    std::set<uint32_t> localAddresses;             // guarded by stateLock
    std::map<int, uint32_t> pendingSubscriptions;  // guarded by stateLock: message id -> address
    std::set<uint32_t> activeSubscriptions;        // guarded by stateLock: acknowledged ones
    std::map<uint32_t, uint64_t> nextSequence;     // guarded by stateLock: per target address
    std::vector<uint8_t> envelope;                 // guarded by stateLock: reused for each Send
    int connectResult;                             // guarded by stateLock: -1 until a CONNACK
    int disconnectReason;  // guarded by stateLock: the last lost connection's
    bool probeReturned;    // guarded by stateLock
    std::atomic<bool> linked;
    std::atomic<bool> connected;  // written under stateLock
    std::atomic<bool> resending;  // written under stateLock: reconnected, in-flight ones resent
    uint8_t senderId[16];  // chosen by SubscribeToRemote before the library's thread starts

    std::mutex dedupeLock;
    std::unordered_map<SequenceKey, SequenceEntry, SequenceKeyHash> sequences;  // dedupeLock
    std::list<SequenceKey> sequenceAge;  // guarded by dedupeLock: most recently heard first

    std::atomic<int32_t> lastError;
    std::atomic<uint64_t> unacknowledged;
    std::atomic<uint64_t> droppedCount;
    std::atomic<uint64_t> malformedCount;
    std::atomic<uint64_t> duplicateCount;
    std::atomic<uint64_t> connectCount;
};

extern "C" {
/* The name of the constant for an MQTT transport error code, for example
 * "MAILBOX_MQTT_NOT_CONNECTED" for 702010, or "MAILBOX_MQTT_UNKNOWN_ERROR" for a number that is
 * no code of the transport. Static text, never NULL. */
DROVO_MAILBOX_MQTT_API const char* GetMailboxMqttErrorName(int32_t code);
/* One sentence saying what an MQTT transport error code means, for example "the broker refused
 * the user name or password" for 702006, or "unknown error code" for a number that is no code of
 * the transport. Static text, never NULL. */
DROVO_MAILBOX_MQTT_API const char* GetMailboxMqttErrorText(int32_t code);
}
