// A mailbox linked to the test broker through its own MQTT transport, for the tests of this folder.
#pragma once

#include <string>

#include "Inbox.h"
#include "Mailbox.h"
#include "MailboxMqtt.h"
#include "Poll.h"

struct MqttNode {
    Mailbox mailbox;
    MailboxMqtt* transport;  // owned by the mailbox once linked
    bool linked;

    explicit MqttNode(const std::string& url, uint16_t protocol = 0) : transport(new MailboxMqtt) {
        transport->Initialize(protocol);
        linked = transport->SubscribeToRemote(url.c_str(), 0);
        mailbox.Initialize();
        mailbox.AssignRemoteTransport(transport);
    }

    // Registers the inbox and waits until the broker has acknowledged its topic, so messages
    // other processes send from now on reach it.
    bool Register(const char* name, Inbox& inbox) {
        return mailbox.Register(name, Inbox::Callback, &inbox) &&
               PollUntil([&] { return transport->IsAddressSubscribed(name); });
    }
};
