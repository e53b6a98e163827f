/*
 * Starts a D-Bus daemon in a temporary home and points the environment at it, then puts on that
 * bus the kind of Secret Service the caller asked for. The work is done by shell commands whose
 * first line of output is read back, except for the service that never answers, which runs in this
 * process on a thread with its own GLib main loop. The environment has to be set before the
 * daemons start, because they inherit their home from it and the destructor later finds them by
 * that home. On the way down the in-process service goes first, then the keyring daemons, then the
 * bus.
 */
#include "tests/support/PrivateKeyring.h"

#include <gio/gio.h>

#include <csignal>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Nobrel::Test {

namespace {

// Both the constructor and unlock() feed this to the daemon, and it must be the same each time,
// since the first unlock creates the collection with it. It stands unquoted in a shell line as
// printf's format, so it can hold no spaces, shell characters or percent signs.
const char* const kPassword = "keyring-pw";
const char* const kLoginCollection = "/org/freedesktop/secrets/collection/login";

/// The first line a command prints.
std::string firstLine(const std::string& command)
{
    // pclose runs on return and waits for the shell, so the command has ended when the caller gets
    // the line. A failed popen gives an empty string, the same as a command that prints nothing.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe)
        return {};
    char buffer[1024] = {};
    std::string line = fgets(buffer, sizeof buffer, pipe.get()) ? buffer : "";
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    return line;
}

/// A session bus's configuration without any service folder: nothing can be
/// D-Bus-activated on it.
std::string writeBareBusConfig(const std::string& folder)
{
    const std::string path = folder + "/bus.conf";
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // file is complete before its path goes to dbus-daemon.
    std::ofstream(path) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig>\n"
                           "  <type>session</type>\n"
                           "  <listen>unix:tmpdir=" << folder << "</listen>\n"
                           "  <auth>EXTERNAL</auth>\n"
                           "  <policy context=\"default\">\n"
                           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                           "    <allow eavesdrop=\"true\"/>\n"
                           "    <allow own=\"*\"/>\n"
                           "  </policy>\n"
                           "</busconfig>\n";
    return path;
}

// GDBus checks incoming calls against this description, so a method must be declared here, with
// its argument types, to reach the handler that holds it.
const char* const kServiceXml =
    "<node>"
    " <interface name='org.freedesktop.Secret.Service'>"
    "  <method name='OpenSession'><arg type='s' direction='in'/><arg type='v' direction='in'/>"
    "   <arg type='v' direction='out'/><arg type='o' direction='out'/></method>"
    "  <method name='SearchItems'><arg type='a{ss}' direction='in'/><arg type='ao' direction='out'/>"
    "   <arg type='ao' direction='out'/></method>"
    "  <method name='ReadAlias'><arg type='s' direction='in'/><arg type='o' direction='out'/></method>"
    "  <method name='Unlock'><arg type='ao' direction='in'/><arg type='ao' direction='out'/>"
    "   <arg type='o' direction='out'/></method>"
    "  <method name='GetSecrets'><arg type='ao' direction='in'/><arg type='o' direction='in'/>"
    "   <arg type='a{o(oayays)}' direction='out'/></method>"
    "  <property name='Collections' type='ao' access='read'/>"
    " </interface>"
    "</node>";

} // namespace

/// Owns org.freedesktop.secrets on the bus and takes every call to it without
/// ever answering, on a thread of its own.
class PrivateKeyring::Unanswering
{
public:
    // Returns once serve() has finished on the new thread, whether it succeeded or not, so
    // serving() has its final value and _loop exists by then. The lock is held from before the
    // thread starts until the wait, so the wake-up cannot be missed.
    explicit Unanswering(const std::string& address)
    {
        std::mutex mutex;
        std::unique_lock<std::mutex> lock(mutex);
        std::condition_variable ready;
        bool done = false;
        _thread = std::thread([&] {
            GMainContext* context = g_main_context_new();
            // Must come before serve(): GDBus delivers the calls for a registered object to the
            // context that is the thread's default at registration, here the one _loop runs.
            g_main_context_push_thread_default(context);
            _loop = g_main_loop_new(context, FALSE);
            serve(address);
            {
                std::lock_guard<std::mutex> guard(mutex);
                done = true;
            }
            ready.notify_one();
            g_main_loop_run(_loop);
            for (GDBusMethodInvocation* call : _held)
                g_object_unref(call);
            if (_connection)
            {
                g_dbus_connection_close_sync(_connection, nullptr, nullptr);
                g_object_unref(_connection);
            }
            g_main_loop_unref(_loop);
            g_main_context_pop_thread_default(context);
            g_main_context_unref(context);
        });
        ready.wait(lock, [&] { return done; });
    }

    ~Unanswering()
    {
        g_main_context_invoke(
            g_main_loop_get_context(_loop),
            [](gpointer loop) {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            _loop);
        // The thread still uses _loop, _held and _connection while it cleans up, so the members
        // may go only after it has ended.
        _thread.join();
    }

    bool serving() const { return _serving; }

private:
    // Runs before the main loop does. If the connection fails it returns early and _serving stays
    // false.
    void serve(const std::string& address)
    {
        _connection = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (!_connection)
            return;
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kServiceXml, nullptr);
        static const GDBusInterfaceVTable vtable = {
            // Properties too come here (no get_property): they are held as well.
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
               GDBusMethodInvocation* call, gpointer self) {
                // Storing the call, instead of returning a value or an error for it, is what
                // leaves the caller waiting.
                static_cast<Unanswering*>(self)->_held.push_back(G_DBUS_METHOD_INVOCATION(g_object_ref(call)));
            },
            nullptr, nullptr, {}};
        // The object is registered before the name is requested, so a client that sees the name
        // finds the object behind it. An id of 0 means the registration failed.
        const guint id = g_dbus_connection_register_object(_connection, "/org/freedesktop/secrets",
                                                           node->interfaces[0], &vtable, this, nullptr, nullptr);
        // The registration holds its own reference to the interface description, so the node can
        // go now.
        g_dbus_node_info_unref(node);
        GVariant* reply = g_dbus_connection_call_sync(
            _connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.freedesktop.secrets", 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        // Stays 0 if the request fails, which then counts as not owning the name. Without
        // queueing, a name that is already taken is also reported at once as something other than
        // 1.
        guint32 owned = 0;
        if (reply)
        {
            g_variant_get(reply, "(u)", &owned);
            g_variant_unref(reply);
        }
        _serving = id != 0 && owned == 1; // PRIMARY_OWNER
    }

    std::thread _thread;
    GMainLoop* _loop = nullptr;
    GDBusConnection* _connection = nullptr;
    // Touched on the loop's thread alone, hence without a lock.
    std::vector<GDBusMethodInvocation*> _held;
    bool _serving = false;
};

// The members set HOME and the XDG folders before the body runs, so the daemons launched below
// inherit them.
PrivateKeyring::PrivateKeyring(Kind kind)
    : _home("HOME", _dir.path()), _data("XDG_DATA_HOME", _dir.path() + "/data"),
      _runtime("XDG_RUNTIME_DIR", _dir.path())
{
    const std::string pidFile = _dir.path() + "/bus.pid";
    const bool bare = kind == Kind::NoService || kind == Kind::Unanswering;
    const std::string config = bare ? "--config-file=" + writeBareBusConfig(_dir.path()) : "--session";
    // The address goes to standard output, where firstLine reads it, and the process id through
    // descriptor 3 into a file. With --fork the command returns while the bus runs on.
    _address = firstLine("dbus-daemon " + config + " --fork --print-address=1 --print-pid=3 3>" + pidFile +
                         " 2>/dev/null");
    // A missing or empty file gives 0, which makes _started false and keeps the destructor from
    // signalling the bus.
    _pid = std::atoi(firstLine("cat " + pidFile).c_str());
    // Has to be set before the switch: the keyring daemon and gdbus --session find the bus through
    // this variable.
    _bus = std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", _address);
    _started = !_address.empty() && _pid > 0;
    switch (kind)
    {
    case Kind::Unlocked:
    case Kind::Locked:
        // Unlocked with a pass word on standard input, as a log-in would (the
        // login collection is made by the first unlock).
        firstLine(std::string("printf ") + kPassword +
                  " | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null");
        // The lock is tried only on a bus that started, and a failed lock makes started() false.
        if (kind == Kind::Locked)
            _started = _started && lock();
        break;
    // Nothing is launched for these two. They differ in the bus configuration chosen above, which
    // lets the bus activate a keyring for the first and nothing for the second.
    case Kind::NeverCreated:
    case Kind::NoService:
        break;
    case Kind::Unanswering:
        if (_started)
        {
            _unanswering = std::make_unique<Unanswering>(_address);
            _started = _unanswering->serving();
        }
        break;
    }
}

PrivateKeyring::~PrivateKeyring()
{
    // Closes the service's connection and joins its thread while the bus is still running.
    _unanswering.reset();
    // The keyring daemons (the one unlocked, and any the bus started) do
    // not always leave with the bus: they are found by the home they run in.
    for (const auto& entry : std::filesystem::directory_iterator("/proc"))
    {
        // Entries of /proc whose names are all digits are processes; the rest are skipped.
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream cmdline(entry.path() / "cmdline");
        std::ifstream environ(entry.path() / "environ");
        const std::string command((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
        const std::string variables((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
        // Variables in environ end with a zero byte, and the search includes it, so a home of
        // /tmp/x1 does not match a process whose home is /tmp/x12. Files that cannot be read give
        // empty strings and match nothing.
        if (command.find("gnome-keyring-daemon") != std::string::npos &&
            variables.find(std::string("HOME=") + _dir.path() + '\0') != std::string::npos)
            kill(std::atoi(pid.c_str()), SIGTERM);
    }
    // The guard matters: kill with process id 0 would signal this process's whole group.
    if (_pid > 0)
        kill(_pid, SIGTERM);
}

bool PrivateKeyring::lock()
{
    // Locking never prompts.
    const std::string reply = firstLine(
        "gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets --method "
        "org.freedesktop.Secret.Service.Lock \"['" + std::string(kLoginCollection) + "']\" 2>&1");
    // Success is read from the printed reply, in which the collection's path has to appear.
    return reply.find(kLoginCollection) != std::string::npos;
}

bool PrivateKeyring::unlock()
{
    // A running GNOME Keyring takes a pass word only through a prompt: the
    // daemon is replaced by one unlocked at its start, as at a log-in.
    const std::string owner = firstLine(
        "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus --method "
        "org.freedesktop.DBus.GetConnectionUnixProcessID org.freedesktop.secrets 2>&1");
    const auto number = owner.find("uint32 ");
    if (number == std::string::npos)
        return false;
    // The reply looks like "(uint32 1234,)". Adding 7, the length of "uint32 ", lands on the
    // digits, and atoi stops at the comma.
    kill(std::atoi(owner.c_str() + number + 7), SIGTERM);
    // The old daemon must give up the name before a new one can take it. The pauses add up to at
    // most 100 times 50 ms, or 5 s, after which the new daemon is started anyway.
    for (int i = 0; i < 100; ++i)
    {
        const std::string has = firstLine(
            "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus --method "
            "org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>&1");
        if (has.find("false") != std::string::npos)
            break;
        usleep(50 * 1000);
    }
    firstLine(std::string("printf ") + kPassword + " | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null");
    // The result comes from the collection's Locked property, not from the daemon's start, so a
    // daemon that came up without unlocking it gives false.
    const std::string locked = firstLine(
        "gdbus call --session --dest org.freedesktop.secrets --object-path " + std::string(kLoginCollection) +
        " --method org.freedesktop.DBus.Properties.Get org.freedesktop.Secret.Collection Locked 2>&1");
    return locked.find("false") != std::string::npos;
}

const char* PrivateKeyring::describe(Kind kind)
{
    switch (kind)
    {
    case Kind::Unlocked:
        return "an unlocked keyring";
    case Kind::Locked:
        return "a locked login keyring";
    case Kind::NeverCreated:
        return "a keyring never created, activated on demand";
    case Kind::NoService:
        return "no Secret Service and none to activate";
    case Kind::Unanswering:
        return "a Secret Service that never answers";
    }
    return "?";
}

PrivateKeyring& PrivateKeyring::shared()
{
    // Its environment changes last until exit, so any other keyring object made after it must be
    // gone before then.
    static PrivateKeyring keyring;
    return keyring;
}

} // namespace Nobrel::Test
