// A real MQTT broker for tests and benchmarks: Debian's mosquitto, started on 127.0.0.1 on a free
// port with a configuration generated into a fresh temporary folder (anonymous clients refused,
// a password file made with mosquitto_passwd, an ACL file, persistence in the folder so that a
// restart keeps sessions and their queued messages), and torn down by the destructor.
//
//     drovo_test::MosquittoBroker broker;            // the default users below
//     ASSERT_TRUE(broker.Start()) << broker.Log();
//     std::string url = broker.Url("kit", "lab");    // mqtt://kit:kit-secret@127.0.0.1:PORT/lab
//     broker.Restart();                              // the same port, sessions kept
//
// TLS: EnableTls() before Start adds a second listener on 127.0.0.1 with a server certificate
// for IP 127.0.0.1 signed by a fresh test CA (made with openssl); TlsUrl() names it and CaFile()
// is the CA certificate a client must trust.
//
// Users: each has a password and the topic patterns it may read and write (ACL "topic readwrite"
// lines); a user without patterns may connect but reaches no topic. Default users: "kit"
// (password "kit-secret", every topic) and "stranger" (password "stranger-secret", no topic).
// Header only, POSIX, no kit library: usable from any test or benchmark of the kit. The Python
// tests have the same fixture in mosquitto_broker.py.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace drovo_test {

struct BrokerUser {
    std::string name;
    std::string password;
    std::vector<std::string> topics;  // readwrite patterns; none: connects, reaches nothing
};

class MosquittoBroker {
  public:
    static std::vector<BrokerUser> DefaultUsers() {
        return {{"kit", "kit-secret", {"#"}}, {"stranger", "stranger-secret", {}}};
    }

    explicit MosquittoBroker(std::vector<BrokerUser> users = DefaultUsers())
        : users_(std::move(users)) {}
    ~MosquittoBroker() {
        Stop();
        if (!folder_.empty()) {
            std::string command = "rm -rf '" + folder_ + "'";
            if (std::system(command.c_str()) != 0) {
                // A folder left in /tmp harms no later run.
            }
        }
    }
    MosquittoBroker(const MosquittoBroker&) = delete;
    MosquittoBroker& operator=(const MosquittoBroker&) = delete;

    // Adds the TLS listener; call before the first Start.
    void EnableTls() { tls_ = true; }

    // Writes the configuration (first call only), starts the broker and waits up to ten seconds
    // until it accepts connections. False, with the reason in Log(), when it does not come up.
    bool Start() {
        if (pid_ > 0)
            return true;
        if (folder_.empty() && !Configure())
            return false;
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (port_ == 0 || attempt > 0) {
                // Another program may take a free port before the broker binds it: choose again.
                if (everStarted_)
                    break;  // a restart must keep its port, so clients find the broker again
                port_ = FreePort();
                tlsPort_ = tls_ ? FreePort() : 0;
                WriteConfig();
            }
            if (Launch())
                return true;
        }
        return false;
    }

    // Stops the broker with SIGTERM (it saves its sessions) and waits for it.
    void Stop() { End(SIGTERM); }
    // Ends the broker with SIGKILL, as a crash would: nothing is saved since the last save.
    void Kill() { End(SIGKILL); }
    // Stop, then Start on the same port with the same configuration and saved sessions.
    bool Restart() {
        Stop();
        return Start();
    }

    uint16_t Port() const { return port_; }
    uint16_t TlsPort() const { return tlsPort_; }
    // The test CA's certificate, which signed the TLS listener's.
    std::string CaFile() const { return folder_ + "/ca.crt"; }
    // mqtts://USER:PASSWORD@127.0.0.1:TLSPORT/SITE, as Url() gives the plain one.
    std::string TlsUrl(const std::string& user, const std::string& site) const {
        std::string url = Url(user, site);
        std::string plain = ":" + std::to_string(port_) + "/";
        url.replace(url.find(plain), plain.size(), ":" + std::to_string(tlsPort_) + "/");
        return "mqtts" + url.substr(4);
    }
    // mqtt://USER:PASSWORD@127.0.0.1:PORT/SITE for a configured user (an unknown user gets the
    // password "wrong"); password, when given, replaces the configured one.
    std::string Url(const std::string& user, const std::string& site,
                    const std::string* password = nullptr) const {
        std::string secret = "wrong";
        for (const BrokerUser& known : users_) {
            if (known.name == user)
                secret = known.password;
        }
        if (password != nullptr)
            secret = *password;
        return "mqtt://" + user + ":" + secret + "@127.0.0.1:" + std::to_string(port_) + "/" + site;
    }
    // The folder holding the configuration, password and ACL files and the broker's log.
    const std::string& Folder() const { return folder_; }
    // The broker's log so far, for a failure message.
    std::string Log() const {
        std::ifstream in(folder_ + "/mosquitto.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // A loopback port that nothing listens on at this moment.
    static uint16_t FreePort() {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        uint16_t port = 0;
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
            port = ntohs(address.sin_port);
        if (fd >= 0)
            close(fd);
        return port;
    }

  private:
    static bool Accepts(uint16_t port) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok =
            fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        if (fd >= 0)
            close(fd);
        return ok;
    }

    bool Configure() {
        char pattern[] = "/tmp/drovo-broker-XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            return false;
        folder_ = pattern;
        std::ofstream acl(folder_ + "/acl");
        for (const BrokerUser& user : users_) {
            std::string command = "/usr/bin/mosquitto_passwd -b '" + folder_ + "/passwd' '" +
                                  user.name + "' '" + user.password + "' >>'" + folder_ +
                                  "/mosquitto.log' 2>&1";
            std::ofstream(folder_ + "/passwd", std::ios::app).flush();
            chmod((folder_ + "/passwd").c_str(), 0600);
            if (std::system(command.c_str()) != 0)
                return false;
            acl << "user " << user.name << "\n";
            for (const std::string& topic : user.topics)
                acl << "topic readwrite " << topic << "\n";
        }
        return !tls_ || MakeCertificates();
    }

    bool MakeCertificates() const {
        std::ofstream(folder_ + "/server.ext") << "subjectAltName=IP:127.0.0.1\n";
        const std::string in = "cd '" + folder_ + "' && ";
        const std::string quiet = " >>mosquitto.log 2>&1";
        return std::system((in +
                            "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "
                            "/CN=drovo-test-ca -keyout ca.key -out ca.crt" +
                            quiet)
                               .c_str()) == 0 &&
               std::system((in +
                            "openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 "
                            "-keyout server.key -out server.csr" +
                            quiet)
                               .c_str()) == 0 &&
               std::system((in +
                            "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key "
                            "-CAcreateserial -days 2 -extfile server.ext -out server.crt" +
                            quiet)
                               .c_str()) == 0;
    }

    void WriteConfig() const {
        std::ofstream config(folder_ + "/mosquitto.conf");
        config << "listener " << port_ << " 127.0.0.1\n"
               << "allow_anonymous false\n"
               << "password_file " << folder_ << "/passwd\n"
               << "acl_file " << folder_ << "/acl\n"
               << "persistence true\n"
               << "persistence_location " << folder_ << "/\n"
               << "max_queued_messages 100000\n"
               << "max_inflight_messages 0\n"
               << "log_dest file " << folder_ << "/mosquitto.log\n"
               << "log_type error\nlog_type warning\nlog_type notice\n";
        if (tls_) {
            config << "listener " << tlsPort_ << " 127.0.0.1\n"
                   << "cafile " << folder_ << "/ca.crt\n"
                   << "certfile " << folder_ << "/server.crt\n"
                   << "keyfile " << folder_ << "/server.key\n";
        }
        // Started as root, the broker would switch to its own system user, which may not read
        // the folder; it keeps the user that starts it when told so.
        if (geteuid() == 0)
            config << "user root\n";
    }

    bool Launch() {
        std::string config = folder_ + "/mosquitto.conf";
        pid_t pid = fork();
        if (pid < 0)
            return false;
        if (pid == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            execl("/usr/sbin/mosquitto", "mosquitto", "-c", config.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        pid_ = pid;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            int status;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;  // it exited: most likely the port was taken meanwhile
                return false;
            }
            if (Accepts(port_) && (tlsPort_ == 0 || Accepts(tlsPort_))) {
                everStarted_ = true;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        End(SIGKILL);
        return false;
    }

    void End(int signal) {
        if (pid_ <= 0)
            return;
        kill(pid_, signal);
        int status;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

    std::vector<BrokerUser> users_;
    std::string folder_;
    uint16_t port_ = 0;
    bool tls_ = false;
    uint16_t tlsPort_ = 0;
    pid_t pid_ = -1;
    bool everStarted_ = false;
};

}  // namespace drovo_test
