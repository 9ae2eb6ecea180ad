// tactord: opens the controllers it is given, keeps them connected and shares them among
// programs over a WebSocket, with a page for the browser. See docs/protocol.md.
#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

#include "Devices.h"
#include "Dispatcher.h"
#include "HapsetManager.h"
#include "MqttBridge.h"
#include "Server.h"
#include "Vibrolink.h"

namespace {

// Values from the command line and the config file, with the defaults the help text quotes;
// clientQueue becomes the server's message bound only, while the byte bound keeps its own default.
struct Options {
    std::string listen = "127.0.0.1:7470";
    std::string database;
    std::vector<std::string> devices;
    std::vector<std::string> origins;
    std::string tokenFile;
    std::string page;
    size_t clientQueue = 4096;
    bool all = false;
    bool verbose = false;
    std::string mqtt;
    std::string name;
    std::string mqttPasswordFile;
    std::string mqttCaFile;
    int mqttKeepAlive = 10;
};

// Keeps what follows the last slash: "/dev/serial/by-id/usb-x" gives "usb-x", a path without a
// slash comes back whole, and a trailing slash gives an empty name.
std::string Basename(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// False whenever stat fails, so a missing path and an unreadable one look alike; stat follows
// symbolic links, so a link to a folder counts.
bool IsDirectory(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The page installed beside the program, or else the one in the source tree it was built from.
std::string DefaultPage() {
    // readlink writes no terminating zero, so one byte is kept free and the returned length, not
    // the buffer, builds the string.
    char self[4096] = {};
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length > 0) {
        std::string installed = std::string(self, size_t(length));
        // Replaces the program's file name with the relative path: "/usr/local/bin/tactord" gives
        // "/usr/local/bin/../share/tactorkit/page".
        installed = installed.substr(0, installed.find_last_of('/')) + "/../share/tactorkit/page";
        if (IsDirectory(installed))
            return installed;
    }
    // Returned without checking that it exists; Listen reports a missing page directory.
    return TACTORD_SOURCE_PAGE_DIR;
}

// Turns each positional argument into a name and a port, then appends the controllers found by
// --all after the named ones, in the order found.
std::vector<tactord::DeviceSpec> DeviceSpecs(const Options& options) {
    std::vector<tactord::DeviceSpec> specs;
    for (const std::string& argument : options.devices) {
        size_t equals = argument.find('=');
        tactord::DeviceSpec spec;
        // Only an '=' with no '/' at or before it separates a name: "left=/dev/ttyUSB0" is named
        // "left", while "/dev/odd=port" is a port named "odd=port".
        if (equals != std::string::npos && argument.rfind('/', equals) == std::string::npos) {
            spec.name = argument.substr(0, equals);
            spec.port = argument.substr(equals + 1);
        } else {
            spec.port = argument;
            spec.name = Basename(argument);
        }
        specs.push_back(spec);
    }
    if (options.all) {
        // The loop runs only for a positive count, so a failing discovery adds nothing.
        int32_t found = Discover(VIBROLINK_PLATFORM_SERIAL);
        for (int32_t i = 0; i < found; ++i)
            if (const char* port = GetDiscoveredDeviceName(i))
                specs.push_back({Basename(port), port});
    }
    // Pairwise check over all specs, so a controller given by path and found again by --all, or
    // two ports with the same last part, stop the daemon before anything opens.
    for (size_t i = 0; i < specs.size(); ++i)
        for (size_t k = 0; k < i; ++k)
            if (specs[k].name == specs[i].name)
                throw std::runtime_error("two devices are called \"" + specs[i].name +
                                         "\": name them with NAME=PORT");
    return specs;
}

// The file wins over the environment; only its first line counts, with the newline dropped, and an
// empty file or no source at all yields an empty token.
std::string ReadToken(const Options& options) {
    std::string token;
    if (!options.tokenFile.empty()) {
        std::ifstream file(options.tokenFile);
        if (!file)
            throw std::runtime_error("cannot read the token file " + options.tokenFile);
        std::getline(file, token);
    } else if (const char* value = std::getenv("TACTORD_TOKEN")) {
        token = value;
    }
    return token;
}

// The broker's password: in the URL, else in the file's first line, else in TACTORD_MQTT_PASSWORD.
std::string ReadMqttPassword(const Options& options) {
    std::string password;
    if (!options.mqttPasswordFile.empty()) {
        std::ifstream file(options.mqttPasswordFile);
        if (!file)
            throw std::runtime_error("cannot read the password file " + options.mqttPasswordFile);
        std::getline(file, password);
    } else if (const char* value = std::getenv("TACTORD_MQTT_PASSWORD")) {
        password = value;
    }
    return password;
}

// The kit's lines become "log" events; with --verbose they go to standard error as well.
void ForwardLine(const char* line, const char* library, int32_t deviceId, void* data) {
    // data is the sink handed to SetDrovoLogHandler, the bridge when there is one, else the
    // server.
    auto* events = static_cast<tactord::EventSink*>(data);
    // Sent with an empty device, since the line belongs to the kit rather than to one controller.
    events->Publish("log", "", {{"line", line}, {"library", library}, {"deviceId", deviceId}});
}
bool g_verbose = false;
void ForwardVerbose(const char* line, const char* library, int32_t deviceId, void* data) {
    std::fprintf(stderr, "%s\n", line);
    ForwardLine(line, library, deviceId, data);
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    CLI::App app{"tactord: owns the tactor controllers and shares them among programs over a "
                 "WebSocket (ws://HOST:PORT/ws), with a page in the browser (http://HOST:PORT/)."};
    app.name("tactord");
    app.set_version_flag("--version", std::string("tactord ") + GetVersionNumber());
    app.set_config("--config", "", "read options from a TOML or INI file (the options' long names)");
    // The option is kept so that its count later tells whether --listen was given at all, not
    // merely left at its default.
    CLI::Option* listen = app.add_option("--listen", options.listen,
                   "address and port to serve on (default 127.0.0.1:7470; port 0: any free port). "
                   "An address beyond loopback needs a token")
        ->type_name("HOST:PORT");
    app.add_option("--database", options.database,
                   "the Hapset database to keep (made when missing; default: a new one in a "
                   "temporary folder, removed on exit)")
        ->type_name("FILE");
    app.add_option("--origin", options.origins,
                   "a further web origin allowed to open the WebSocket (http://host:port); the "
                   "daemon's own page always is")
        ->type_name("ORIGIN");
    app.add_option("--token-file", options.tokenFile,
                   "a file whose first line is the token every client must send (else the "
                   "environment variable TACTORD_TOKEN)")
        ->type_name("FILE");
    app.add_option("--page", options.page, "the folder of the page's files")->type_name("DIR");
    // The range keeps the count positive; the separate 16 MiB byte bound still applies.
    app.add_option("--client-queue", options.clientQueue,
                   "messages that may wait for a client that does not read before it is "
                   "disconnected (default 4096; 16 MiB at most in any case)")
        ->check(CLI::Range(size_t(1), size_t(1000000)))
        ->type_name("COUNT");
    app.add_option("--mqtt", options.mqtt,
                   "also take commands through an MQTT broker under the site SITE, and announce "
                   "the daemon and its devices there (mqtts:// for TLS). Without --listen, the "
                   "daemon then serves no WebSocket")
        ->type_name("mqtt[s]://[USER[:PASSWORD]@]HOST[:PORT]/SITE");
    app.add_option("--name", options.name,
                   "the daemon's name on the broker's site (needed with --mqtt; unique there)")
        ->type_name("DAEMON");
    app.add_option("--mqtt-password-file", options.mqttPasswordFile,
                   "a file whose first line is the broker password or token, when the URL gives "
                   "none (else the environment variable TACTORD_MQTT_PASSWORD)")
        ->type_name("FILE");
    app.add_option("--mqtt-ca-file", options.mqttCaFile,
                   "the certificate authority an mqtts:// broker is checked against (default: "
                   "the system's)")
        ->type_name("FILE");
    app.add_option("--mqtt-keepalive", options.mqttKeepAlive,
                   "seconds between keep-alive pings to the broker (default 10); the broker "
                   "marks a daemon that fell silent offline after one and a half of them")
        ->check(CLI::Range(5, 3600))
        ->type_name("SECONDS");
    app.add_flag("--all", options.all, "also open every controller found on the serial ports");
    app.add_flag("-v,--verbose", options.verbose, "write the kit's lines to standard error");
    app.add_option("devices", options.devices,
                   "controllers to open: a port (/dev/ttyUSB0, /dev/serial/by-id/...), named for "
                   "clients by the last part of its path, or NAME=PORT")
        ->type_name("[NAME=]PORT");
    app.footer("The first line on standard output is \"tactord: listening on http://HOST:PORT/\"; "
               "with --mqtt, a line \"tactord: on mqtt://HOST:PORT/SITE as DAEMON\" follows (or "
               "comes alone without --listen). The protocol and the broker's topics are "
               "described in docs/protocol.md of the kit.");
    // On --help, --version or a bad option, app.exit prints the text and returns the exit code.
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        return app.exit(error);
    }

    try {
        // The last colon splits, so "[::1]:7470" gives host "[::1]" and port "7470".
        size_t colon = options.listen.rfind(':');
        if (colon == std::string::npos)
            throw std::runtime_error("--listen takes HOST:PORT");
        tactord::ServerOptions serverOptions;
        serverOptions.host = options.listen.substr(0, colon);
        // Strips the first and last characters of a bracketed address: "[::1]" becomes "::1" for
        // binding and the loopback test.
        if (serverOptions.host.size() > 2 && serverOptions.host.front() == '[')
            serverOptions.host = serverOptions.host.substr(1, serverOptions.host.size() - 2);
        // A non-numeric port makes stoi throw, which ends in the error message below; leading
        // digits are taken, so "7470x" gives 7470.
        int port = std::stoi(options.listen.substr(colon + 1));
        if (port < 0 || port > 65535)
            throw std::runtime_error("the port must be 0 to 65535");
        serverOptions.port = uint16_t(port);
        serverOptions.origins = options.origins;
        serverOptions.maxQueuedMessages = options.clientQueue;
        serverOptions.token = ReadToken(options);
        serverOptions.pageDirectory = options.page.empty() ? DefaultPage() : options.page;
        // Checked after the token is read, so a token from either source allows a wider address.
        if (!tactord::IsLoopback(serverOptions.host) && serverOptions.token.empty())
            throw std::runtime_error("listening beyond loopback needs a token (--token-file or "
                                     "TACTORD_TOKEN)");

        std::string temporary;
        if (options.database.empty()) {
            // mkdtemp rewrites the X's in place, hence a writable array; the folder name is kept
            // so the database and folder can be removed on exit.
            char folder[] = "/tmp/tactord-XXXXXX";
            if (!mkdtemp(folder))
                throw std::runtime_error("cannot make a temporary folder for the database");
            temporary = folder;
            options.database = temporary + "/hapsets.db";
        }
        // A negative result means the database could be neither opened nor made.
        if (TM_CreateHapsetDatabase(options.database.c_str()) < 0)
            throw std::runtime_error("cannot open or make the database " + options.database);

        // The hint of one matches the single network thread that runs this context.
        boost::asio::io_context io(1);
        tactord::Server server(io, serverOptions);
        // With a broker every event goes through the bridge, which passes it on to the server.
        std::unique_ptr<tactord::MqttBridge> bridge;
        tactord::EventSink* events = &server;
        // Without --mqtt the WebSocket is always served; with it, only when --listen was given
        // explicitly.
        bool serveWebSocket = options.mqtt.empty() || listen->count() > 0;
        if (!options.mqtt.empty()) {
            if (options.name.empty())
                throw std::runtime_error("--mqtt needs --name DAEMON");
            tactord::MqttOptions mqtt;
            mqtt.url = options.mqtt;
            mqtt.name = options.name;
            mqtt.password = ReadMqttPassword(options);
            mqtt.caFile = options.mqttCaFile;
            mqtt.keepAliveSeconds = options.mqttKeepAlive;
            // The bridge is given the server and becomes the sink, so events reach the broker and
            // then the WebSocket clients.
            bridge = std::make_unique<tactord::MqttBridge>(server, mqtt);
            events = bridge.get();
        }
        g_verbose = options.verbose;
        // The handler is chosen once here, so --verbose decides for the whole run.
        SetDrovoLogHandler(options.verbose ? ForwardVerbose : ForwardLine, events);
        if (InitializeTI() < 0)
            throw std::runtime_error("the kit did not initialise");
        LoadHapsetDatabase(options.database.c_str());
        // Resets the kit's last error after the load, whose own result is not checked.
        SetLastDrovoError(0);

        // Devices publish their events to the same sink as the kit's log lines.
        tactord::Devices devices(*events);
        tactord::Dispatcher dispatcher(devices, options.database);
        server.Attach(dispatcher, devices);
        // Taken before the first line is written, so that a stop asked for as soon as the
        // daemon says it is up is a clean one.
        boost::asio::signal_set signals(io, SIGINT, SIGTERM);
        // Closing the server removes its work and stop ends run at once, so io.run returns and the
        // orderly shutdown below runs.
        signals.async_wait([&](const boost::system::error_code&, int) {
            server.Close();
            io.stop();
        });
        if (serveWebSocket) {
            uint16_t bound = server.Listen();
            // An IPv6 host is shown in brackets so the printed URL stays valid.
            std::string shown = serverOptions.host.find(':') != std::string::npos
                                    ? "[" + serverOptions.host + "]"
                                    : serverOptions.host;
            std::printf("tactord: listening on http://%s:%u/\n", shown.c_str(), unsigned(bound));
        }
        // Read before the bridge starts: a bridge that started is stopped with the devices it
        // announces, before they go, so nothing may fail between the two.
        std::vector<tactord::DeviceSpec> specs = DeviceSpecs(options);
        if (bridge) {
            bridge->Attach(dispatcher, devices);
            bridge->Start();
            std::printf("tactord: on %s as %s\n", bridge->Where().c_str(), options.name.c_str());
        }
        // Flushed so that a program reading the piped output sees the lines before the devices
        // start.
        std::fflush(stdout);
        // The devices open only once the daemon has announced where it listens.
        devices.Start(specs);

        // Blocks on this thread until the signal handler stops the context or it runs out of work.
        io.run();
        // The devices close first, which ends any request waiting in the kit; then the
        // requests still running finish before the objects they use go.
        devices.Stop();
        if (bridge)
            bridge->Stop();
        // After the devices and the bridge stop, so no request still on the pool waits on a
        // controller.
        server.Finish();
        // The handler is cleared before the kit shuts down, so no later line reaches a sink.
        SetDrovoLogHandler(nullptr, nullptr);
        ShutdownTI();
        // Only a database the daemon made itself is removed; rmdir removes the folder only once it
        // is empty.
        if (!temporary.empty()) {
            unlink(options.database.c_str());
            rmdir(temporary.c_str());
        }
    } catch (const std::exception& error) {
        // Every failure from the setup or the run is reported on one line and exits with status 1.
        std::fprintf(stderr, "tactord: %s\n", error.what());
        return 1;
    }
    return 0;
}
