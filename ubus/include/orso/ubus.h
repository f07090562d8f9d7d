// Client side of the system bus: calls to objects of other processes, and objects of our own
// whose methods other processes call.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace orso::ubus {

// The bus's status codes; their numbers are part of the wire and of libucilink's return values.
enum Status : int {
    ok = 0,
    invalid_command = 1,
    invalid_argument = 2,
    method_not_found = 3,
    not_found = 4,
    no_data = 5,
    permission_denied = 6,
    timeout = 7,
    not_supported = 8,
    unknown_error = 9,
    connection_failed = 10,
    no_memory = 11,
    parse_error = 12,
    system_error = 13,
};

// The bus library's text for a status ("Unknown error" for numbers it does not know).
const char* strerror(int status);

// Outcome of a call: the status, and the data of the reply when it carried any.
struct Reply {
    int status = ok;
    std::optional<nlohmann::ordered_json> data;
};

// A method of one of our objects: gets the caller's arguments (an object), answers the call.
using Handler = std::function<Reply(const nlohmann::ordered_json& args)>;
using Methods = std::map<std::string, Handler>;

// One connection to the bus daemon. Used by one thread at a time, except stop().
class Bus {
  public:
    virtual ~Bus() = default;

    // Status of looking the object up by name (not_found when nobody registered it).
    virtual int lookup(const std::string& object) = 0;

    // Calls a method; timeout when no answer came within the given time. Calls of other clients
    // to our own objects that arrive meanwhile are served before this returns.
    virtual Reply call(const std::string& object, const std::string& method,
                       const nlohmann::ordered_json& args, std::chrono::milliseconds timeout) = 0;

    // Registers an object for the lifetime of this connection; its methods run inside serve()
    // or call() on the thread that runs them.
    virtual int add_object(const std::string& object, Methods methods) = 0;

    // Serves calls to our objects until stop() (returns ok) or until the daemon goes away
    // (returns connection_failed). A stop() that comes before serve() ends the next serve().
    virtual int serve() = 0;

    // Makes serve() return; safe from any thread.
    virtual void stop() = 0;
};

// Connects to the bus daemon at socket_path; null means $UBUS_SOCKET, else the system's socket.
// Returns null when no connection could be made (status connection_failed).
std::unique_ptr<Bus> connect(const char* socket_path);

}  // namespace orso::ubus
