/*
 * The error codes of the MQTT mailbox transport (libdrovo_mailbox_mqtt), named once: one table
 * gives each code its constant, its number and its one-sentence meaning; the constants below,
 * GetMailboxMqttErrorName and GetMailboxMqttErrorText (MailboxMqtt.h) are generated from it. The
 * numbers lie in a range of their own (702xxx) beside the kit's codes in DrovoErrorCodes.h and
 * never change.
 *
 * This header compiles as C (C99 or later) and as C++ on its own.
 */
#ifndef MAILBOX_MQTT_ERROR_CODES_H
#define MAILBOX_MQTT_ERROR_CODES_H

/* X(constant, number, meaning) */
#define MAILBOX_MQTT_ERROR_TABLE(X)                                                               \
    X(MAILBOX_MQTT_OK, 0, "no error")                                                             \
    X(MAILBOX_MQTT_BAD_URL, 702001,                                                               \
      "the broker address is not mqtt://[USER:PASSWORD@]HOST[:PORT]/SITE or mqtts://..., or a "   \
      "port was given beside it")                                                                 \
    X(MAILBOX_MQTT_BAD_PROTOCOL, 702002,                                                          \
      "the protocol version is neither 0 (default), 4 (MQTT 3.1.1) nor 5 (MQTT 5)")               \
    X(MAILBOX_MQTT_NOT_INITIALISED, 702003,                                                       \
      "the transport is not initialised (call Initialize first)")                                 \
    X(MAILBOX_MQTT_ALREADY_SUBSCRIBED, 702004,                                                    \
      "the transport is already linked to a broker (unsubscribe first)")                          \
    X(MAILBOX_MQTT_CONNECT_FAILED, 702005,                                                        \
      "the broker did not answer the connection within the connect time")                         \
    X(MAILBOX_MQTT_AUTH_REFUSED, 702006, "the broker refused the user name or password")          \
    X(MAILBOX_MQTT_PROTOCOL_REFUSED, 702007,                                                      \
      "the broker refused the connection for another reason (protocol version, client id, "       \
      "server unavailable)")                                                                      \
    X(MAILBOX_MQTT_ACCESS_DENIED, 702008,                                                         \
      "the user may not both publish and subscribe under the site's mailbox topics: a probe "     \
      "message did not come back")                                                                \
    X(MAILBOX_MQTT_TLS_FAILED, 702009,                                                            \
      "TLS could not be set up for an mqtts:// broker (CA file or certificates)")                 \
    X(MAILBOX_MQTT_NOT_CONNECTED, 702010,                                                         \
      "the connection to the broker is lost, or back and still resending what was in flight: "    \
      "the message was not sent (it will not be sent later either)")                              \
    X(MAILBOX_MQTT_PUBLISH_FAILED, 702011,                                                        \
      "the MQTT client library refused to publish the message (too large or out of memory)")      \
    X(MAILBOX_MQTT_SUBSCRIBE_FAILED, 702012,                                                      \
      "the broker refused the subscription to a mailbox address topic")                          \
    X(MAILBOX_MQTT_BACKLOG_FULL, 702013,                                                          \
      "too many messages wait for the broker's acknowledgement: the message was not sent")

#define MAILBOX_MQTT_ERROR_ENUMERATOR(name, number, text) name = (number),
enum MailboxMqttErrorCode { MAILBOX_MQTT_ERROR_TABLE(MAILBOX_MQTT_ERROR_ENUMERATOR) };
#undef MAILBOX_MQTT_ERROR_ENUMERATOR

#endif
